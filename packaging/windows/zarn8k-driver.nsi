; Installer of the ZARN 8K Driver for 64-bit Windows (NSIS 3, Modern UI 2).
;
; Built by the `installer` target of the Windows build, which passes:
;   VERSION     the project version, x.y.z
;   DRIVER_EXE  the built zarn8k-driver.exe      CTL_EXE  the built zarnctl.exe
;   ICON        the program's .ico               SRC_DIR  the source tree (README, docs)
;   OUTFILE     the setup program to write
; Silent use: setup.exe /S [/D=DIR] installs; "DIR\uninstall.exe" /S removes again.
;
; Per user, without administrator rights, like the tray program it installs: the program
; folder (default %LOCALAPPDATA%\Programs\ZARN 8K Driver), the Start-menu entries, the
; start-at-login value, the Add/Remove Programs entry and the log directory all belong to
; the user who runs it. An upgrade defaults to the folder of the installed version. Every
; way the driver is started here passes --log-dir with that user's
; %LOCALAPPDATA%\ZARN 8K Driver, so the log never depends on where the program lies.

!ifndef VERSION | DRIVER_EXE | CTL_EXE | ICON | SRC_DIR | OUTFILE
  !error "define VERSION, DRIVER_EXE, CTL_EXE, ICON, SRC_DIR and OUTFILE (-D...)"
!endif

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!define PRODUCT "ZARN 8K Driver"
!define PUBLISHER "ZARN"
!define DRIVER "zarn8k-driver.exe"
!define CTL "zarnctl.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The class of the driver's hidden main window; WM_CLOSE to it ends the driver in order.
!define DRIVER_WINDOW_CLASS "Zarn8kDriverClass"
!define STOP_WAIT_MS 10000

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An upgrade: where this user's installed version is.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel user
ShowInstDetails show
ShowUninstDetails show
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"
!include "FileFunc.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString SecProgram ${LANG_ENGLISH} "${PRODUCT} (required)"
LangString SecProgram ${LANG_SIMPCHINESE} "${PRODUCT} (必需)"
LangString SecAutostart ${LANG_ENGLISH} "Start at login"
LangString SecAutostart ${LANG_SIMPCHINESE} "登录时启动"
LangString UninstallLink ${LANG_ENGLISH} "Uninstall ${PRODUCT}"
LangString UninstallLink ${LANG_SIMPCHINESE} "卸载 ${PRODUCT}"
LangString StoppingDriver ${LANG_ENGLISH} "Stopping the running ${PRODUCT}..."
LangString StoppingDriver ${LANG_SIMPCHINESE} "正在停止运行中的 ${PRODUCT}..."
LangString DriverStillRunning ${LANG_ENGLISH} \
  "${PRODUCT} is still running and did not stop within 10 seconds.$\r$\nExit it from its tray menu, then choose Retry."
LangString DriverStillRunning ${LANG_SIMPCHINESE} \
  "${PRODUCT} 仍在运行, 10 秒内未能停止.$\r$\n请从托盘菜单退出它, 然后点击重试."
LangString MachineWide ${LANG_ENGLISH} \
  "${PRODUCT} is also installed for all users in $1 by an earlier setup. Remove that one first in Apps & features (it needs administrator rights): its uninstaller would also remove this installation's start-at-login and Start-menu entries.$\r$\n$\r$\nOK installs for you anyway; Cancel stops."
LangString MachineWide ${LANG_SIMPCHINESE} \
  "${PRODUCT} 已由较早的安装程序为所有用户安装在 $1. 请先在 “应用和功能” 中卸载它 (需要管理员权限): 它的卸载程序也会删除本次安装的登录启动项和开始菜单项.$\r$\n$\r$\n点击 “确定” 仍为你安装; 点击 “取消” 退出."
LangString Needs64Bit ${LANG_ENGLISH} "${PRODUCT} needs 64-bit Windows."
LangString Needs64Bit ${LANG_SIMPCHINESE} "${PRODUCT} 需要 64 位 Windows."

; The per-user directory of the driver's log, and the arguments that point the driver at it.
!macro ZARN_LOG_DIR out
  SetShellVarContext current
  StrCpy ${out} "$LOCALAPPDATA\${PRODUCT}"
!macroend

; Ends every running driver of this desktop before its files are replaced or removed: WM_CLOSE
; to its hidden window, then a bounded wait for the process itself to end (the window goes
; before the log is closed). A driver that does not end is reported, and the caller's run is
; aborted rather than leaving half-replaced files behind.
!macro ZARN_STOP_DRIVER_FUNCTION prefix
Function ${prefix}StopDriver
  Push $0
  Push $1
  Push $2
  FindWindow $0 "${DRIVER_WINDOW_CLASS}" ""
  ${If} $0 <> 0
    DetailPrint "$(StoppingDriver)"
  ${EndIf}
  ${DoWhile} $0 <> 0
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1) i'
    ; SYNCHRONIZE: enough to wait for the end.
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2'
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=${STOP_WAIT_MS}
    ${If} $2 P<> 0
      ; $1: 0 once the process has ended.
      System::Call 'kernel32::WaitForSingleObject(p r2, i ${STOP_WAIT_MS}) i .r1'
      System::Call 'kernel32::CloseHandle(p r2)'
    ${Else}
      ; No handle to wait on: wait for the window to go instead.
      StrCpy $1 0
      ${Do}
        System::Call 'user32::IsWindow(p r0) i .r2'
        ${If} $2 = 0
          StrCpy $1 0
          ${Break}
        ${ElseIf} $1 >= ${STOP_WAIT_MS}
          StrCpy $1 1
          ${Break}
        ${EndIf}
        Sleep 100
        IntOp $1 $1 + 100
      ${Loop}
    ${EndIf}
    ${If} $1 <> 0
      MessageBox MB_ICONSTOP|MB_RETRYCANCEL "$(DriverStillRunning)" /SD IDCANCEL IDRETRY retry
      Pop $2
      Pop $1
      Pop $0
      Abort "$(DriverStillRunning)"
      retry:
    ${EndIf}
    FindWindow $0 "${DRIVER_WINDOW_CLASS}" ""
  ${Loop}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro ZARN_STOP_DRIVER_FUNCTION ""
!insertmacro ZARN_STOP_DRIVER_FUNCTION "un."

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "$(Needs64Bit)" /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  SetShellVarContext current
  ; Earlier setups installed for all users under Program Files, which this one cannot
  ; write: say so rather than put a second copy beside it unasked.
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == ""
  ${AndIf} $1 != ""
    MessageBox MB_ICONEXCLAMATION|MB_OKCANCEL "$(MachineWide)" /SD IDOK IDOK machine_wide_ok
    Abort
    machine_wide_ok:
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext current
FunctionEnd

Section "$(SecProgram)" SecProgram
  SectionIn RO
  Call StopDriver

  SetOutPath "$INSTDIR"
  File "/oname=${DRIVER}" "${DRIVER_EXE}"
  File "/oname=${CTL}" "${CTL_EXE}"
  File "/oname=README.md" "${SRC_DIR}/README.md"
  File "/oname=LICENSE.txt" "${SRC_DIR}/LICENSE"
  SetOutPath "$INSTDIR\docs"
  File "/oname=pipe-protocol.md" "${SRC_DIR}/docs/pipe-protocol.md"
  File "/oname=net-protocol.md" "${SRC_DIR}/docs/net-protocol.md"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  !insertmacro ZARN_LOG_DIR $0
  CreateDirectory "$0"
  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\${DRIVER}" \
    '--log-dir "$0"' "$INSTDIR\${DRIVER}" 0
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\$(UninstallLink).lnk" "$INSTDIR\${UNINSTALLER}"
  ; An upgrade without the start-at-login part leaves none behind.
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${DRIVER},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $1 $2 $3
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $1
SectionEnd

Section "$(SecAutostart)" SecAutostart
  !insertmacro ZARN_LOG_DIR $0
  WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\${DRIVER}" --log-dir "$0"'
SectionEnd

; Only what the installer put there is removed: $INSTDIR may be a directory the user chose.
; The log directory is the user's and stays.
Section "Uninstall"
  Call un.StopDriver

  Delete "$INSTDIR\${DRIVER}"
  Delete "$INSTDIR\${CTL}"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\docs\pipe-protocol.md"
  Delete "$INSTDIR\docs\net-protocol.md"
  RMDir "$INSTDIR\docs"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"

  SetShellVarContext current
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  ; The uninstaller may run in another language than the installer did.
  Delete "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\卸载 ${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
