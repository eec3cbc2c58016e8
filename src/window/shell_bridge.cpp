#include "window/shell_bridge.hpp"

#include <QJsonDocument>
#include <QJsonObject>

namespace orx::window {

std::string statusJson(const host::DesktopStatus& st) {
    QJsonObject o;
    o["error"] = QString::fromStdString(st.Error);
    o["needsAccount"] = st.NeedsAccount;
    o["needsTURN"] = st.NeedsTURN;
    o["url"] = QString::fromStdString(st.URL);
    o["publicURL"] = QString::fromStdString(st.PublicURL);
    o["dataDir"] = QString::fromStdString(st.DataDir);
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

ShellBridge::ShellBridge(host::DesktopApp& app, QObject* parent) : QObject(parent), app_(app) {
    // Enough threads that a save dialog waiting for the operator never holds
    // up a status read.
    pool_.setMaxThreadCount(8);
    pool_.setExpiryTimeout(5000);
}

ShellBridge::~ShellBridge() { shutdown(); }

void ShellBridge::shutdown() {
    closing_ = true;
    pool_.waitForDone();
}

void ShellBridge::run(int id, std::function<Result<std::string>()> work) {
    if (closing_) return;
    pool_.start([this, id, work = std::move(work)] {
        Result<std::string> r = work();
        bool ok = r.has_value();
        QString payload = QString::fromStdString(ok ? *r : r.error().message);
        // Emitted on the window's thread, where the channel lives. Dropped
        // when the bridge is gone by then.
        QMetaObject::invokeMethod(
            this, [this, id, ok, payload] { emit finished(id, ok, payload); }, Qt::QueuedConnection);
    });
}

namespace {
Result<std::string> nullOr(Status s) {
    if (!s) return std::unexpected(s.error());
    return std::string("null");
}
}  // namespace

void ShellBridge::Status(int id) {
    run(id, [this]() -> Result<std::string> { return statusJson(app_.Status()); });
}

void ShellBridge::ConfigureTURN(int id, const QString& username, const QString& password) {
    run(id, [this, u = username.toStdString(), p = password.toStdString()] { return nullOr(app_.ConfigureTURN(u, p)); });
}

void ShellBridge::CreateAccount(int id, const QString& username, const QString& password) {
    run(id, [this, u = username.toStdString(), p = password.toStdString()] { return nullOr(app_.CreateAccount(u, p)); });
}

void ShellBridge::SaveFile(int id, const QString& name, const QString& content) {
    run(id, [this, n = name.toStdString(), c = content.toStdString()] { return nullOr(app_.SaveFile(n, c)); });
}

}  // namespace orx::window
