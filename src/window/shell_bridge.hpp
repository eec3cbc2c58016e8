// The host object as the shell page sees it through QWebChannel (registered
// as "desktopApp"). Each method takes a call number first and returns at
// once; the DesktopApp method runs on a bridge thread (it may hash a
// password, start the services or wait for a save dialog), and its outcome
// comes back as the signal finished(id, ok, payload): on success `payload`
// is the JSON result ("null" for methods without one), on failure the
// error's text. shell.js turns this into promises.
//
// Lives on the window's thread. REQUIRES: shutdown() before the DesktopApp
// goes away.
#pragma once
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <functional>

#include "host/desktop_app.hpp"

namespace orx::window {

class ShellBridge : public QObject {
    Q_OBJECT
public:
    explicit ShellBridge(host::DesktopApp& app, QObject* parent = nullptr);
    ~ShellBridge() override;

    // Refuses further calls and waits for the running ones.
    void shutdown();

public slots:
    void Status(int id);
    void ConfigureTURN(int id, const QString& username, const QString& password);
    void CreateAccount(int id, const QString& username, const QString& password);
    void SaveFile(int id, const QString& name, const QString& content);

signals:
    void finished(int id, bool ok, const QString& payload);

private:
    void run(int id, std::function<Result<std::string>()> work);

    host::DesktopApp& app_;
    QThreadPool pool_;  // bridge threads; calls may overlap (the host serialises them)
    std::atomic<bool> closing_{false};
};

// The JSON form of DesktopStatus the page receives.
std::string statusJson(const host::DesktopStatus& st);

}  // namespace orx::window
