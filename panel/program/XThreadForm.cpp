/*
 * Shows and drives the device's two program threads, 0 and 1. Each transport button sends "SR",
 * the thread chosen by ProgSel0, "=" and an action character; Stop and Pause send "ABORT" after
 * it. pollRound reads each thread's program counter and state into its boxes and reports whether
 * any reply had text. Form_Load sets the selection to thread 0 and the boxes to "Idle" and "1"
 * before it starts polling.
 */
#include "XThreadForm.h"

#include "ui_XThreadForm.h"
#include "StatusDecode.h"
#include "device/modTollan.h"

#include <QStyle>

XThreadForm::XThreadForm(QWidget *parent) : WatchDialog(parent), ui_(std::make_unique<Ui::XThreadForm>())
{
    ui_->setupUi(this);
    // Each row ties a button to its standard icon and its handler, and the loop below wires both.
    const struct {
        QToolButton *button;
        QStyle::StandardPixmap icon;
        void (XThreadForm::*handler)();
    } buttons[] = {
        {ui_->RunProg, QStyle::SP_MediaPlay, &XThreadForm::RunProg_Click},
        {ui_->StopProg, QStyle::SP_MediaStop, &XThreadForm::StopProg_Click},
        {ui_->ContProg, QStyle::SP_MediaSeekForward, &XThreadForm::ContProg_Click},
        {ui_->PauseProg, QStyle::SP_MediaPause, &XThreadForm::PauseProg_Click},
    };
    for (const auto &b : buttons) {
        b.button->setIcon(style()->standardIcon(b.icon, nullptr, b.button));
        // The handler is captured by value per button, so each click calls its own row's method.
        connect(b.button, &QToolButton::clicked, this, [this, h = b.handler] { (this->*h)(); });
    }
    connect(ui_->Command1, &QPushButton::clicked, this, [this] { Command1_Click(); });
}

XThreadForm::~XThreadForm() = default;

void XThreadForm::Form_Load()
{
    ui_->ProgSel0->setChecked(true);
    for (QLineEdit *status : {ui_->ProgStatus0, ui_->ProgStatus1})
        status->setText(QStringLiteral("Idle"));
    for (QLineEdit *index : {ui_->ProgIndex0, ui_->ProgIndex1})
        index->setText(QStringLiteral("1"));
    startPolling();
}

bool XThreadForm::pollRound()
{
    QString reply;
    bool answered = false;
    // One reply string is shared: each call overwrites it and returns a copy, and answered turns
    // true at the first reply with text.
    auto exchange = [&](const QString &command) {
        modTollan::SendRecvString(command, reply);
        answered = answered || !reply.isEmpty();
        return reply;
    };
    showReply(ui_->ProgIndex0, exchange(QStringLiteral("SPC0")));
    showReply(ui_->ProgIndex1, exchange(QStringLiteral("SPC1")));
    QLineEdit *const boxes[] = {ui_->ProgStatus0, ui_->ProgStatus1};
    for (int thread = 0; thread < 2; ++thread) {
        StatusDecode::Replies replies;
        // Only this thread's slot is filled, so the decode sees just that one state.
        replies.threadState[thread] = exchange(QStringLiteral("SASTAT%1").arg(thread)).toLatin1().toStdString();
        // A reply that is no whole number, or a code without a text, leaves
        // the box as it was; an empty reply here is a failed exchange, not 0.
        const auto code = StatusDecode::decode(replies).threadState[thread];
        const QString text = code ? QString::fromStdString(StatusDecode::programStateText(*code)) : QString();
        if (!text.isEmpty())
            showReply(boxes[thread], text);
    }
    return answered;
}

void XThreadForm::sendToSelected(char action, bool thenAbort)
{
    // With ProgSel0 checked, Run sends "SR0=1"; with thread 1 chosen, Stop sends "SR1=0".
    const QString command = QStringLiteral("SR") + QLatin1Char(ui_->ProgSel0->isChecked() ? '0' : '1')
                            + QLatin1Char('=') + QLatin1Char(action);
    QString reply;
    modTollan::SendRecvString(command, reply);
    if (thenAbort)
        modTollan::SendRecvString(QStringLiteral("ABORT"), reply);
}

void XThreadForm::RunProg_Click()
{
    sendToSelected('1', false);
}

void XThreadForm::StopProg_Click()
{
    sendToSelected('0', true);
}

void XThreadForm::ContProg_Click()
{
    sendToSelected('3', false);
}

void XThreadForm::PauseProg_Click()
{
    sendToSelected('2', true);
}

void XThreadForm::Command1_Click()
{
    // Command1 closes the dialog by rejecting it.
    reject();
}
