#include "MotionControl.h"

#include "MainControlForm.h"
#include "ui_MainControlForm.h"
#include "../common/Dialogs.h"
#include "../common/NumberText.h"
#include "../device/modTollan.h"

namespace {

std::optional<int32_t> fieldValue(MainControlForm &main, const QLineEdit *field, const QString &name)
{
    const auto v = parseInt32(field->text());
    if (!v)
        Dialogs::get().notice(&main, QStringLiteral("%1: \"%2\" is not a whole number from -2147483648 to "
                                                    "2147483647. Nothing was sent.")
                                         .arg(name, field->text()));
    return v;
}

// The shared motion tasks go through the guarded exchange, which sends nothing
// once the link is closed and answers "" then.
class GuardedExchange final : public zenta::driver::Exchange {
public:
    explicit GuardedExchange(MainControlForm &main) : main_(main) {}
    std::string exchange(const std::string &command) override
    {
        return main_.SendReceive(QString::fromLatin1(command.data(), qsizetype(command.size()))).toLatin1().toStdString();
    }

private:
    MainControlForm &main_;
};

}  // namespace

std::optional<zenta::driver::Motion> MotionControl::speedAccelFields()
{
    auto &ui = *main_.ui();
    // Both fields are checked before either goes out, so the device never
    // gets half of a new setting.
    const auto speed = fieldValue(main_, ui.SetSpeed, QStringLiteral("Speed (PPS)"));
    if (!speed)
        return std::nullopt;
    const auto accel = fieldValue(main_, ui.Accel, QStringLiteral("Accel (msec)"));
    if (!accel)
        return std::nullopt;
    return zenta::driver::Motion{*speed, *accel};
}

bool MotionControl::SendSpeedAccel()
{
    const auto m = speedAccelFields();
    if (!m)
        return false;
    main_.SendReceive(QStringLiteral("HSPD=") + QString::number(*m->speed));
    main_.SendReceive(QStringLiteral("ACC=") + QString::number(*m->accel));
    return true;
}

bool MotionControl::SendUSBCommand(const QString &command)
{
    if (!main_.ui()->SelUSBControl->isChecked()) {
        Dialogs::get().notice(&main_, QStringLiteral("Not USB Control!  Please set to USB Control first."));
        return false;
    }
    if (!SendSpeedAccel())
        return false;
    main_.SendReceive(command);
    return true;
}

bool MotionControl::guardAllows()
{
    GuardedExchange link(main_);
    const auto allowed = zenta::driver::guardUsbControl(link, main_.ui()->SelUSBControl->isChecked());
    if (!allowed)
        Dialogs::get().notice(&main_, QString::fromStdString(allowed.fault().message));
    return allowed.ok();
}

void MotionControl::abortThen(const QString &command)
{
    if (!guardAllows())
        return;
    if (SendUSBCommand(QStringLiteral("ABORT")))
        SendUSBCommand(command);
}

void MotionControl::ABS_Click()
{
    abortThen(QStringLiteral("X") + main_.ui()->SetPosition->text());
}

void MotionControl::Datum_Click()
{
    abortThen(QStringLiteral("X0"));
}

void MotionControl::JOGN_Click()
{
    abortThen(QStringLiteral("J-"));
}

void MotionControl::JOGP_Click()
{
    abortThen(QStringLiteral("J+"));
}


void MotionControl::rstop_Click()
{
    GuardedExchange link(main_);
    zenta::driver::StopRequest request;
    request.usbControlChosen = main_.ui()->SelUSBControl->isChecked();
    request.speedAndAccel = [this] { return speedAccelFields(); };
    const auto stopped = zenta::driver::panelStop(link, request);
    // A field without a number has told the operator already.
    if (!stopped && stopped.fault().kind == zenta::driver::Fault::Kind::Refused)
        Dialogs::get().notice(&main_, QString::fromStdString(stopped.fault().message));
}

void MotionControl::StopKey_Press()
{
    // Nothing can go out on a closed link; the operator must know the axis was not stopped.
    if (!modTollan::CommOpen) {
        Dialogs::get().notice(&main_, QStringLiteral("STOP was not sent: no device is open."));
        return;
    }
    GuardedExchange link(main_);
    const auto stopped = zenta::driver::stopAlone(link);
    // A device that did not answer has been reported ("Communication Error!") by the exchange.
    if (!stopped && stopped.fault().kind == zenta::driver::Fault::Kind::Failed)
        Dialogs::get().notice(&main_, QString::fromStdString(stopped.fault().message));
}

void MotionControl::Command2_Click()
{
    main_.SendReceive(QStringLiteral("ABS"));
}

void MotionControl::Command3_Click()
{
    main_.SendReceive(QStringLiteral("INC"));
}
