// The window context handed to the host: the native save-file dialog, shown
// on the window's thread on behalf of a bridge thread that waits for it.
#pragma once
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <mutex>

#include "host/desktop_app.hpp"

namespace orx::window {

class SaveDialogContext : public host::WindowContext {
public:
    // `parent` is the window the dialog belongs to. REQUIRES: constructed on
    // the window's thread.
    explicit SaveDialogContext(QWidget* parent);
    ~SaveDialogContext() override;

    // Called from bridge threads; blocks until the dialog closed. A dialog
    // still waiting to be shown when the window goes away counts as
    // cancelled.
    Result<std::optional<std::string>> SaveFileDialog(const std::string& title, const std::string& fileName) override;

    // The window is going away: pending requests are cancelled and later
    // ones fail. REQUIRES: called on the window's thread.
    void close();

private:
    std::mutex mu_;
    QObject* receiver_;          // lives on the window's thread; guarded by mu_
    QPointer<QWidget> parent_;   // read on the window's thread only
};

}  // namespace orx::window
