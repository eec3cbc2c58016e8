#include "window/shell_scheme.hpp"

#include <QBuffer>
#include <QFile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace orx::window {

void registerShellScheme() {
    if (QWebEngineUrlScheme::schemeByName(kShellScheme).name() == kShellScheme) return;
    QWebEngineUrlScheme scheme(kShellScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void ShellSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || url.host() != "app") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    struct Entry {
        const char* path;
        const char* resource;
        const char* mime;
    };
    static const Entry kFiles[] = {
        {"/", ":/desktop/index.html", "text/html"},
        {"/index.html", ":/desktop/index.html", "text/html"},
        {"/shell.js", ":/desktop/shell.js", "text/javascript"},
        // Qt WebChannel's own client, from the resources of its library.
        {"/qwebchannel.js", ":/qtwebchannel/qwebchannel.js", "text/javascript"},
    };
    const QString path = url.path();
    for (const auto& e : kFiles) {
        if (path != QLatin1String(e.path)) continue;
        QFile file(QString::fromLatin1(e.resource));
        if (!file.open(QIODevice::ReadOnly)) break;
        auto* body = new QBuffer(job);
        body->setData(file.readAll());
        job->reply(e.mime, body);
        return;
    }
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
}

}  // namespace orx::window
