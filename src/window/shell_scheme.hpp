// The "orx" URL scheme that serves the shell page from the program's Qt
// resources: orx://app/ (index.html), orx://app/shell.js and
// orx://app/qwebchannel.js. The page's origin is "orx://app".
#pragma once
#include <QWebEngineUrlSchemeHandler>

namespace orx::window {

inline constexpr const char* kShellScheme = "orx";
inline constexpr const char* kShellStartUrl = "orx://app/index.html";

// Registers the scheme (host syntax, secure). REQUIRES: before QApplication.
void registerShellScheme();

class ShellSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace orx::window
