#include "window/save_dialog.hpp"

#include <QFileDialog>

#include <future>

namespace orx::window {

using DialogResult = Result<std::optional<std::string>>;

SaveDialogContext::SaveDialogContext(QWidget* parent) : receiver_(new QObject), parent_(parent) {}

SaveDialogContext::~SaveDialogContext() { close(); }

void SaveDialogContext::close() {
    QObject* receiver;
    {
        std::lock_guard lock(mu_);
        receiver = receiver_;
        receiver_ = nullptr;
    }
    // Deleting the receiver drops its queued requests, which settles their
    // promises as cancelled (see Settle below).
    delete receiver;
}

namespace {

// Settles a waiting bridge thread exactly once: with the dialog's answer, or
// as cancelled when the request is dropped before the dialog ran.
struct Settle {
    std::promise<DialogResult> promise;
    bool done = false;
    void set(DialogResult r) {
        done = true;
        promise.set_value(std::move(r));
    }
    ~Settle() {
        if (!done) promise.set_value(std::optional<std::string>{});
    }
};

}  // namespace

DialogResult SaveDialogContext::SaveFileDialog(const std::string& title, const std::string& fileName) {
    auto settle = std::make_shared<Settle>();
    auto answer = settle->promise.get_future();
    {
        std::lock_guard lock(mu_);
        if (!receiver_) return fail("窗口尚未准备好");
        QPointer<QWidget> parent = parent_;
        auto show = [settle, parent, title, fileName] {
            QFileDialog dialog(parent, QString::fromStdString(title));
            dialog.setAcceptMode(QFileDialog::AcceptSave);
            dialog.setFileMode(QFileDialog::AnyFile);
            dialog.selectFile(QString::fromStdString(fileName));
            if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
                settle->set(std::optional<std::string>{});
                return;
            }
            settle->set(std::optional<std::string>{dialog.selectedFiles().front().toStdString()});
        };
        QMetaObject::invokeMethod(receiver_, std::move(show), Qt::QueuedConnection);
    }
    settle.reset();  // the queued request holds the only reference now
    return answer.get();
}

}  // namespace orx::window
