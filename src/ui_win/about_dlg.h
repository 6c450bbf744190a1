// The About box (dialog template 100): the icon, the program's name and
// release, and OK.
#pragma once

#include <windows.h>

void RunAboutBox(HWND owner);
