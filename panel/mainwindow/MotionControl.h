#pragma once

#include "Motion.h"

#include <QString>

#include <optional>

class MainControlForm;

// The "Axis Control" buttons and the USB-control-guarded senders.
class MotionControl {
public:
    explicit MotionControl(MainControlForm &main) : main_(main) {}

    // Pushes speed and acceleration. False (after telling the operator which
    // field) when a field holds no usable number; then nothing was sent.
    bool SendSpeedAccel();
    // Speed, acceleration, then the command. False when nothing went out.
    bool SendUSBCommand(const QString &command);

    void ABS_Click();
    void Datum_Click();
    void JOGN_Click();
    void JOGP_Click();
    void rstop_Click();
    // Esc, from any of the panel's windows: STOP alone, whatever the control
    // mode, so that it also stops what a program or the analog input drives.
    void StopKey_Press();
    void Command2_Click();
    void Command3_Click();

private:
    // Speed and acceleration as the fields hold them; nothing (after telling
    // the operator which field) when one holds no usable number.
    std::optional<zenta::driver::Motion> speedAccelFields();
    bool guardAllows();
    void abortThen(const QString &command);

    MainControlForm &main_;
};
