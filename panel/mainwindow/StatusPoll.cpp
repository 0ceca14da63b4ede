/*
 * On each timer tick, reads position and program counter, then one group of readings chosen by
 * PollPhase, which cycles 1 to 4, writes them into the main window's fields and emits a
 * PollReading for listeners. With the link closed the tick instead shows "COM ERR" on a red
 * background, shows Reconnect and emits a reading whose linkOpen is false; linkRestored undoes
 * this and restarts the cycle at phase 1. StatusDecode turns each reply's Latin-1 bytes into
 * values, and a field is rewritten only when its text differs.
 */
#include "StatusPoll.h"

#include "MainControlForm.h"
#include "ui_MainControlForm.h"
#include "../common/NumberText.h"
#include "StatusDecode.h"
#include "../device/modTollan.h"

#include <QLocale>

using namespace modTollan;

namespace {
// Replies reach the panel as Latin-1 text; back to the device's bytes.
std::string bytes(const QString &reply)
{
    return reply.toLatin1().toStdString();
}
}  // namespace

void setTextIfChanged(QLineEdit *box, const QString &text)
{
    if (box->text() != text)
        box->setText(text);
}

void StatusPoll::Timer1_Timer()
{
    auto &ui = *main_.ui();
    // This branch runs on every tick while the link is closed, but showingLostLink_ lets the style
    // change happen once, so normalStyle_ keeps the style from before the red and is not
    // overwritten with red.
    if (!CommOpen) {
        setTextIfChanged(ui.Pos, QStringLiteral("COM ERR"));
        setTextIfChanged(ui.Stat, QStringLiteral("COM ERR"));
        if (!showingLostLink_) {
            // Red until the operator reconnects.
            normalStyle_ = ui.Pos->styleSheet();
            const QString red = QStringLiteral("background-color: #ff0000;");
            ui.Pos->setStyleSheet(red);
            ui.Stat->setStyleSheet(red);
            ui.Reconnect->setVisible(true);
            showingLostLink_ = true;
        }
        // Listeners get a reading on every closed tick too, with nothing but linkOpen set.
        PollReading closed;
        closed.linkOpen = false;
        emit polled(closed);
        return;
    }
    // A paused poll sends nothing, emits nothing and leaves PollPhase where it is.
    if (main_.PausePolling)
        return;

    PollReading reading;
    reading.position = main_.SendReceive(QStringLiteral("PX"));
    setTextIfChanged(ui.Pos, reading.position);
    reading.programCounter = main_.SendReceive(QStringLiteral("SPC"));
    setTextIfChanged(ui.ProgIndex, *reading.programCounter);
    switch (main_.PollPhase) {
    case 1: reading.motionState = readMotionState(); break;
    case 2: readInputsOutputs(); break;
    case 3: readAnalogAndMode(); break;
    case 4:
        reading.programState = readProgramState();
        // SASTAT0 goes out only when a program0Wanted_ callback is set and answers true.
        if (program0Wanted_ && program0Wanted_())
            reading.program0State = replyToInt32(main_.SendReceive(QStringLiteral("SASTAT0")));
        break;
    default: break;
    }
    // Arithmetic on the phase: 1 goes to 2, 4 goes back to 1, and 0 goes to 1.
    main_.PollPhase = static_cast<int16_t>(main_.PollPhase + 1 > 4 ? 1 : main_.PollPhase + 1);
    // Read after the exchanges, so a link that closed during this tick reports false.
    reading.linkOpen = CommOpen;
    emit polled(reading);
}

void StatusPoll::linkRestored()
{
    auto &ui = *main_.ui();
    if (showingLostLink_) {
        ui.Pos->setStyleSheet(normalStyle_);
        ui.Stat->setStyleSheet(normalStyle_);
        showingLostLink_ = false;
    }
    ui.Reconnect->setVisible(false);
    // The cycle starts again at the motion state.
    main_.PollPhase = 1;
}

// A reply that is not a number leaves its displays as they are for this tick.
QString StatusPoll::readMotionState()
{
    auto &ui = *main_.ui();
    StatusDecode::Replies replies;
    replies.mst = bytes(main_.SendReceive(QStringLiteral("MST")));
    const StatusDecode::Status s = StatusDecode::decode(replies);
    // No motion state means Stat and curCurrent keep their text and the caller gets an empty
    // string.
    if (!s.motionState)
        return {};
    const QString state = QString::fromStdString(*s.motionState);
    setTextIfChanged(ui.Stat, state);
    // The current comes in tenths: 15 is shown as 1.5, written with the locale's decimal
    // separator.
    setTextIfChanged(ui.curCurrent, QLocale().toString(*s.currentTenths / 10.0, 'g', QLocale::FloatingPointShortest));
    return state;
}

void StatusPoll::readInputsOutputs()
{
    auto &ui = *main_.ui();
    StatusDecode::Replies replies;
    replies.di = bytes(main_.SendReceive(QStringLiteral("DI")));
    replies.dout = bytes(main_.SendReceive(QStringLiteral("DO")));
    replies.eo = bytes(main_.SendReceive(QStringLiteral("EO")));
    const StatusDecode::Status s = StatusDecode::decode(replies);
    if (s.inputs) {
        Lamp *lamps[] = {ui.DI1, ui.DI2, ui.DI3, ui.DI4, ui.DI5, ui.DI6};
        // Bits 0 to 5 go to lamps DI1 to DI6.
        for (int bit = 0; bit < 6; ++bit)
            lamps[bit]->setState((*s.inputs)[bit] ? 1 : 0);
    }
    // The DO lamps take state 0 for a set output.
    if (s.outputs) {
        ui.DO1->setState((*s.outputs)[0] ? 0 : 1);
        ui.DO2->setState((*s.outputs)[1] ? 0 : 1);
    }
    if (s.outputEnabled)
        ui.EO->setState(*s.outputEnabled ? 1 : 0);
}

void StatusPoll::readAnalogAndMode()
{
    auto &ui = *main_.ui();
    StatusDecode::Replies replies;
    replies.ai = bytes(main_.SendReceive(QStringLiteral("AI")));
    replies.mm = bytes(main_.SendReceive(QStringLiteral("MM")));
    const StatusDecode::Status s = StatusDecode::decode(replies);
    if (s.analogInput)
        setTextIfChanged(ui.AI, QString::number(*s.analogInput));
    setTextIfChanged(ui.Mode, QString::fromStdString(*s.moveMode));
}

std::optional<int32_t> StatusPoll::readProgramState()
{
    StatusDecode::Replies replies;
    replies.sastat = bytes(main_.SendReceive(QStringLiteral("SASTAT")));
    const std::optional<int32_t> code = StatusDecode::decode(replies).programState;
    if (!code)
        return std::nullopt;
    // A code with no text leaves ProgStatus as it was, yet the code is still returned.
    const QString text = QString::fromStdString(StatusDecode::programStateText(*code));
    if (!text.isEmpty())
        setTextIfChanged(main_.ui()->ProgStatus, text);
    return code;
}
