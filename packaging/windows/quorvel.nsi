; The Windows installer: quorvel-<version>-windows-x64-setup.exe, made by
; scripts/package-windows with Debian's makensis (package nsis).
;
; A per-user install that needs no administrator rights: the programs go to
; %LOCALAPPDATA%\Programs\Quorvel (the folder page may change it), the
; shortcut "Firmware Update Utility" to the user's Start menu, and the
; uninstaller's entry (Apps & features) to HKCU. Beside the programs it
; leaves the empty file Quorvel.installed, by which they keep their process
; log in %LOCALAPPDATA%\Quorvel\ instead of beside themselves. The
; uninstaller removes what the installer wrote, file by file, and leaves
; %LOCALAPPDATA%\Quorvel\ (the operator's log) alone.
;
; Silent: setup.exe /S [/D=FOLDER] installs, Uninstall.exe /S uninstalls.
;
; Defined on makensis' command line:
;   VERSION       the release, as in CMakeLists.txt's project() (2.1)
;   VERSION_QUAD  the same in four numbers, for the version resource (2.1.0.0)
;   FILES         the folder of the files to install: quorvel-flash.exe,
;                 quorvel-fwupdate.exe, README.txt, LICENSE.txt
;   OUTFILE       the installer to write
;   ICON          (optional) the installer's and uninstaller's icon;
;                 NSIS's own when not given

Unicode true
Target amd64-unicode

!ifndef VERSION | VERSION_QUAD | FILES | OUTFILE
  !error "VERSION, VERSION_QUAD, FILES and OUTFILE are given with -D (scripts/package-windows)"
!endif

!define PRODUCT "Quorvel Firmware Update Utility"
!define PUBLISHER "the Quorvel authors"
!define SHORTCUT "Firmware Update Utility.lnk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvel"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Quorvel"
; A second install (an update) goes where the first went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
SetCompressor /SOLID lzma
ManifestDPIAware true
; A file that cannot be written (a program still running) is asked again
; or ends the install; it is never skipped.
AllowSkipFiles off
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "LegalCopyright" "MIT License, Copyright (c) the Quorvel authors"

!include "MUI2.nsh"

!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\quorvel-fwupdate.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start the Firmware Update Utility"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "Quorvel" SecMain
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "${FILES}/quorvel-flash.exe"
  File "${FILES}/quorvel-fwupdate.exe"
  File "${FILES}/README.txt"
  File "${FILES}/LICENSE.txt"

  ; The marker of an installed copy (empty: only its presence is read).
  ClearErrors
  FileOpen $0 "$INSTDIR\Quorvel.installed" w
  IfErrors 0 +2
    Abort "Cannot write $INSTDIR\Quorvel.installed"
  FileClose $0

  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${SHORTCUT}" "$INSTDIR\quorvel-fwupdate.exe" "" \
    "$INSTDIR\quorvel-fwupdate.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quorvel-fwupdate.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize ${SecMain} $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; Only the installer's own files go: a folder chosen on the folder page may
; hold others, which stay (and the folder with them).
Section "Uninstall"
  SetShellVarContext current
  Delete "$INSTDIR\quorvel-flash.exe"
  Delete "$INSTDIR\quorvel-fwupdate.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\Quorvel.installed"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
