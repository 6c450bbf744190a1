// The resource ids of the desktop program on Windows: its three dialog
// templates, the icon, the string of the system menu's About item, and the
// controls (quorvel-fwupdate.rc).
#pragma once

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_QUORVEL_DIALOG 102
#define IDD_DEVICE_LIST 130
#define IDR_MAINFRAME 131

// The main dialog.
#define IDC_PROGRAM 1000
#define IDC_STATUS_DISPLAY 1001
#define IDC_PROGRESS 1002
#define IDC_BROWSE 1003
#define IDC_FIRMWARE_PATH 1004
#define IDC_COM_PORT 1005
#define IDC_BAUD_RATE 1006
#define IDC_SEARCH 1007
#define IDC_PROGRESS_TEXT 1008
#define IDC_RADIO_TXRX 1010
#define IDC_RADIO_SIGNAL 1011

// The COM Port Manager's list.
#define IDC_PORT_LIST 1009

// The items the main dialog adds to its system menu (system commands are
// multiples of 16 below 0xF000).
#define IDM_ABOUTBOX 0x0010
#define IDM_VERIFY 0x0020
#define IDM_LOG_FOLDER 0x0030
