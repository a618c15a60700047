; Per-user installer of the Tarvelo desktop app.
;
;   makensis -DEXE=<Tarvelo.exe> -DVERSION=<x.y.z> -DOUTFILE=<setup.exe> [-DICON=<file.ico>] tarvelo.nsi
;
; Installs %LOCALAPPDATA%\Programs\Tarvelo\Tarvelo.exe with a Start-menu entry and an
; uninstaller, no administrator rights. "/S" runs silently. "/KVPID=<pid>" (given by the app's
; self-update) waits for that process to end before the executable is replaced; the new one is
; then started once without its own update check, so a release feed that names a version the
; installer does not carry cannot make the app update itself in a loop.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!ifndef EXE
  !error "EXE (the Tarvelo.exe to install) is required"
!endif
!ifndef VERSION
  !error "VERSION (x.y.z) is required"
!endif
!ifndef OUTFILE
  !define OUTFILE "Tarvelo_Instalador_${VERSION}.exe"
!endif

!define APP "Tarvelo"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarvelo"
!define UNINSTALLER "Desinstalar Tarvelo.exe"

!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "MUI2.nsh"

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
BrandingText "${APP} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow
AutoCloseWindow true

!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "PortugueseBR"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "ProductName" "${APP}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "FileDescription" "Instalador do ${APP}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "LegalCopyright" "${APP}"

Var updating  ; 1 when started by the app's self-update (/KVPID given)

; Waits (at most a minute) for the process whose id follows "/KVPID=" on the command line.
; Anything but a plain decimal number is ignored.
Function WaitForApp
  StrCpy $updating 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/KVPID=" $1
  ${If} ${Errors}
  ${OrIf} $1 == ""
    Return
  ${EndIf}
  IntOp $2 $1 + 0
  StrCmp "$2" "$1" 0 done  ; not canonical decimal
  StrCpy $updating 1
  ; SYNCHRONIZE access is all a wait needs.
  System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r2) p.r3'
  ${If} $3 P<> 0
    System::Call 'kernel32::WaitForSingleObject(p r3, i 60000) i.r4'
    System::Call 'kernel32::CloseHandle(p r3)'
  ${EndIf}
done:
FunctionEnd

Section "Tarvelo"
  Call WaitForApp
  SetOutPath "$INSTDIR"
  SetOverwrite on
  ; The new executable lands beside the old one and takes its name only once the old one can
  ; go; a file still in use is retried for a while.
  File "/oname=Tarvelo.exe.new" "${EXE}"
  StrCpy $5 0
replace:
  ClearErrors
  Delete "$INSTDIR\Tarvelo.exe"
  Rename "$INSTDIR\Tarvelo.exe.new" "$INSTDIR\Tarvelo.exe"
  ${If} ${Errors}
    IntOp $5 $5 + 1
    ${If} $5 < 40
      Sleep 500
      Goto replace
    ${EndIf}
    Delete "$INSTDIR\Tarvelo.exe.new"
    SetErrorLevel 2
    ${IfNot} ${Silent}
      MessageBox MB_OK|MB_ICONSTOP "Não foi possível substituir o Tarvelo. Feche o aplicativo e tente novamente."
    ${EndIf}
    ${If} ${FileExists} "$INSTDIR\Tarvelo.exe"
      Exec '"$INSTDIR\Tarvelo.exe" --skip-update-once'
    ${EndIf}
    Quit
  ${EndIf}

  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\Tarvelo.exe" "" "$INSTDIR\Tarvelo.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Tarvelo.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ${If} $updating == 1
    Exec '"$INSTDIR\Tarvelo.exe" --skip-update-once'
  ${Else}
    Exec '"$INSTDIR\Tarvelo.exe"'
  ${EndIf}
SectionEnd

; Removes the program, its entry and the downloaded updates; the user's data
; (%APPDATA%\Tarvelo: servers, accounts, the web view's profile) stays.
Section "Uninstall"
  Delete "$SMPROGRAMS\${APP}.lnk"
  Delete "$INSTDIR\Tarvelo.exe"
  Delete "$INSTDIR\Tarvelo.exe.new"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  RMDir /r "$LOCALAPPDATA\${APP}\Updates"
  RMDir "$LOCALAPPDATA\${APP}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
