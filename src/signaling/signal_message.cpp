/*
 * Converts signalling messages between JSON text and SignalMessage. Parsing goes through the
 * lenient Fields view, so keys match in any letter case and a missing or null type, from or to
 * stays empty. serialize writes the keys in a fixed order straight into one string.
 */
#include "signaling/signal_message.hpp"

#include <boost/json.hpp>

#include "util/json.hpp"

namespace orx::signaling {

Result<SignalMessage> parseSignalMessage(std::string_view text, boost::json::storage_ptr sp) {
    auto doc = json::parseDocument(text, sp);
    if (!doc) return std::unexpected(doc.error());
    auto f = json::Fields::of(*doc, "SignalMessage");
    if (!f) return std::unexpected(f.error());
    SignalMessage m;
    if (auto s = f->text("type", m.Type); !s) return std::unexpected(s.error());
    if (auto s = f->text("from", m.From); !s) return std::unexpected(s.error());
    if (auto s = f->text("to", m.To); !s) return std::unexpected(s.error());
    // A key that is present with null still sets Data, because find returns the null value itself.
    // The copy takes its memory from sp.
    if (const boost::json::value* d = f->find("data")) m.Data.emplace(*d, sp);
    return m;
}

// Written field by field in the record's order: every routed message passes
// here, so no intermediate object is built.
std::string serialize(const SignalMessage& m) {
    std::string out;
    out.reserve(48 + m.Type.size() + m.From.size() + m.To.size() + (m.Data ? 256 : 0));
    out += "{\"type\":";
    json::appendString(out, m.Type);
    out += ",\"from\":";
    json::appendString(out, m.From);
    if (!m.To.empty()) {
        out += ",\"to\":";
        json::appendString(out, m.To);
    }
    if (m.Data) {
        out += ",\"data\":";
        json::appendValue(out, *m.Data);
    }
    out += '}';
    return out;
}

}  // namespace orx::signaling
