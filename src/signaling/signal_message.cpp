#include "signaling/signal_message.hpp"

#include <boost/json.hpp>

#include "util/json.hpp"

namespace orx::signaling {

Result<SignalMessage> parseSignalMessage(std::string_view text) {
    auto doc = json::parseDocument(text);
    if (!doc) return std::unexpected(doc.error());
    auto f = json::Fields::of(*doc, "SignalMessage");
    if (!f) return std::unexpected(f.error());
    SignalMessage m;
    if (auto s = f->text("type", m.Type); !s) return std::unexpected(s.error());
    if (auto s = f->text("from", m.From); !s) return std::unexpected(s.error());
    if (auto s = f->text("to", m.To); !s) return std::unexpected(s.error());
    if (const boost::json::value* d = f->find("data")) m.Data = *d;
    return m;
}

std::string serialize(const SignalMessage& m) {
    boost::json::object o;
    o["type"] = m.Type;
    o["from"] = m.From;
    if (!m.To.empty()) o["to"] = m.To;
    if (m.Data) o["data"] = *m.Data;
    return json::write(o);
}

}  // namespace orx::signaling
