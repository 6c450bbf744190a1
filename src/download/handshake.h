// The first exchange of every pass: wait for the bootloader's start byte,
// confirm it, ask for the device ID and look it up in the device table.
#pragma once

#include "target/device_table.h"
#include "target/programmer.h"

// Uses only programmer.channel, programmer.statusSink, programmer.clock and
// programmer.prompt. True with a named row in `device` when identified;
// false with the end row otherwise (the reasons have been reported).
// Ends early, false, when the programmer's stop signal is set.
// `noAnswer`, when given, tells that no bootloader announced itself within
// the reset wait (kNoTargetBoxText has been shown).
bool IdentifyTarget(CProgramer& programmer, DeviceEntry& device,
                    bool* noAnswer = nullptr);

// The error box's text when no bootloader announced itself within the reset
// wait; a front end may add its own advice after that box.
inline constexpr const char kNoTargetBoxText[] = "Found not target device !!";
