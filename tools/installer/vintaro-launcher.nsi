; The per-user installer of the Windows launcher, and its uninstaller.
; Built by scripts/release-windows.sh with makensis (NSIS 3):
;
;   makensis -DVERSION=1.0.42 -DLAUNCHER=VintaroLauncher.exe -DICON=vintaro.ico
;            -DCACHE_KB=9800 -DOUTFILE=vintaro-launcher-setup-1.0.42.exe vintaro-launcher.nsi
;
; LAUNCHER is the packaged launcher (its Tcl/Tk runtime inside), CACHE_KB
; what it unpacks on its first start (counted in the size Windows shows).
; No administrator rights: everything goes under the user's own folders.
;
;   %LOCALAPPDATA%\Programs\Vintaro\   VintaroLauncher.exe, vintaro.ico, Uninstall.exe
;   Start Menu\Programs\Vintaro\Vintaro Launcher.lnk   (the launcher's own name for it)
;   HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VintaroLauncher
;
; Installing over an installation replaces it in place. /S installs and
; uninstalls without a window. The uninstaller removes the launcher, its
; unpacked bundle (with the Tcl/Tk runtime), its log, its configuration and
; preferences, both shortcuts and the registry entry, each by name, and the
; folders that held them only when nothing else is left in them: the game's
; files and the game's own preferences stay, wherever the player installed
; the game.

!ifndef VERSION | LAUNCHER | ICON | OUTFILE
  !error "VERSION, LAUNCHER, ICON and OUTFILE must be defined (see scripts/release-windows.sh)"
!endif
!ifndef CACHE_KB
  !define CACHE_KB 0
!endif
!ifndef PUBLISHER
  !define PUBLISHER "Vintaro"
!endif

; Signing: with -DSIGN_COMMAND=scripts/sign-windows.sh (make-installer.sh
; passes it when the environment names a signing identity) the uninstaller is
; signed when makensis has made it, before it is packed into the installer
; (WriteUninstaller writes those signed bytes), and the installer once written.
!ifdef SIGN_COMMAND
  !uninstfinalize '"${SIGN_COMMAND}" "%1"' = 0
  !finalize '"${SIGN_COMMAND}" "%1"' = 0
!endif

Unicode true
; The launcher is a 64-bit program; a 64-bit installer also runs where only
; 64-bit programs do.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!define APP "Vintaro Launcher"
!define EXE "VintaroLauncher.exe"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VintaroLauncher"
!define MENU_DIR "$SMPROGRAMS\Vintaro"
!define SHORTCUT "Vintaro Launcher.lnk"
; The launcher's main window: Tk's class for top-level windows, and its title.
!define WINDOW_CLASS "TkTopLevel"
!define WINDOW_TITLE "Vintaro Launcher"

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Vintaro"
BrandingText "${APP} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${APP}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${APP} setup"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "WinMessages.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_NOAUTOCLOSE

!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The pages speak the language of the player's Windows (NSIS picks the
; user's UI language, else one of the same primary language: Portuguese of
; Portugal gets PortugueseBR, any Spanish gets Spanish); the first language
; is the one used when the system's is none of these, as the launcher's own
; default. The installer records its choice in the uninstall entry
; (InstallerLanguage), and the uninstaller speaks it too.
!insertmacro MUI_LANGUAGE "PortugueseBR"
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Spanish"

LangString LauncherRunning ${LANG_PORTUGUESEBR} "O ${APP} está aberto. Clique em OK para fechá-lo e continuar, ou em Cancelar para parar."
LangString LauncherRunning ${LANG_ENGLISH} "${APP} is open. Click OK to close it and go on, or Cancel to stop."
LangString LauncherRunning ${LANG_SPANISH} "${APP} está abierto. Haz clic en Aceptar para cerrarlo y continuar, o en Cancelar para detenerte."
LangString LauncherStillRunning ${LANG_PORTUGUESEBR} "Não foi possível fechar o ${APP}. Feche-o e tente de novo."
LangString LauncherStillRunning ${LANG_ENGLISH} "${APP} could not be closed. Close it and try again."
LangString LauncherStillRunning ${LANG_SPANISH} "No se pudo cerrar ${APP}. Ciérralo e inténtalo de nuevo."

; The functions below, once for the installer and once (un.) for the uninstaller.
!macro LauncherFunctions un
; $R9 = 1 while the launcher in $INSTDIR runs (a running program's file
; cannot be opened for writing), else 0.
Function ${un}LauncherBusy
  StrCpy $R9 0
  IfFileExists "$INSTDIR\${EXE}" 0 done
  ClearErrors
  FileOpen $R8 "$INSTDIR\${EXE}" a
  IfErrors busy
  FileClose $R8
  Goto done
busy:
  StrCpy $R9 1
done:
FunctionEnd

; $R9 = 0 once the launcher is no longer running, waiting up to $R7 half
; seconds; while waiting, its window is asked to close when $R6 is 1.
Function ${un}WaitForLauncher
wait:
  Call ${un}LauncherBusy
  StrCmp $R9 0 done
  IntCmp $R7 0 done done
  IntOp $R7 $R7 - 1
  StrCmp $R6 1 0 sleep
  FindWindow $R5 "${WINDOW_CLASS}" "${WINDOW_TITLE}"
  StrCmp $R5 0 sleep
  SendMessage $R5 ${WM_CLOSE} 0 0 /TIMEOUT=2000
sleep:
  Sleep 500
  Goto wait
done:
FunctionEnd

; A running launcher is asked to close (its window gets WM_CLOSE, as when the
; player closes it) once the player agrees; a silent run agrees. The game
; it started keeps running. $R7 half seconds are first waited out quietly
; (a launcher that started the uninstaller is closing by itself). Ends the
; program with status 2 when the player declines or the launcher still runs
; 15 s after it was asked.
Function ${un}CloseLauncher
  StrCpy $R6 0
  Call ${un}WaitForLauncher
  StrCmp $R9 0 done
  MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "$(LauncherRunning)" /SD IDOK IDOK close
  SetErrorLevel 2
  Quit
close:
  StrCpy $R6 1
  StrCpy $R7 30
  Call ${un}WaitForLauncher
  StrCmp $R9 0 done
  MessageBox MB_OK|MB_ICONSTOP "$(LauncherStillRunning)" /SD IDOK
  SetErrorLevel 2
  Quit
done:
FunctionEnd
!macroend
!insertmacro LauncherFunctions ""
!insertmacro LauncherFunctions "un."

Section "Install"
  SetShellVarContext current
  StrCpy $R7 0
  Call CloseLauncher
  SetOutPath "$INSTDIR"
  File "/oname=${EXE}" "${LAUNCHER}"
  File "/oname=vintaro.ico" "${ICON}"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateDirectory "${MENU_DIR}"
  CreateShortcut "${MENU_DIR}\${SHORTCUT}" "$INSTDIR\${EXE}" "" "$INSTDIR\vintaro.ico" 0

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\vintaro.ico"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntOp $0 $0 + ${CACHE_KB}
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0
  WriteRegStr HKCU "${UNINST_KEY}" "InstallerLanguage" "$LANGUAGE"
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  ; Started by the launcher itself, the uninstaller may find it still closing.
  StrCpy $R7 10
  Call un.CloseLauncher

  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\vintaro.ico"
  Delete "$INSTDIR\Uninstall.exe"
  ; Only when empty: whatever else is in the folder is not ours.
  RMDir "$INSTDIR"

  Delete "${MENU_DIR}\${SHORTCUT}"
  RMDir "${MENU_DIR}"
  ; The desktop shortcut the launcher makes for itself.
  Delete "$DESKTOP\${SHORTCUT}"

  ; The launcher's own files, each by its name: its unpacked bundle (the
  ; Tcl/Tk runtime, under cache\bundle, which only the launcher writes) and
  ; log, its configuration and preferences. A folder goes only once empty:
  ; a player may have installed the game in any of them (%LOCALAPPDATA%\Vintaro\game
  ; by default, or %APPDATA%\Vintaro itself), and the game's files and
  ; its own preferences stay.
  RMDir /r "$LOCALAPPDATA\Vintaro\cache\bundle"
  RMDir "$LOCALAPPDATA\Vintaro\cache"
  Delete "$LOCALAPPDATA\Vintaro\launcher.log"
  Delete "$LOCALAPPDATA\Vintaro\launcher.log.1"
  RMDir "$LOCALAPPDATA\Vintaro"
  Delete "$APPDATA\Vintaro\launcher_prefs.json"
  Delete "$APPDATA\Vintaro\launcher_prefs.json.tmp"
  Delete "$APPDATA\Vintaro\launcher.toml"
  RMDir "$APPDATA\Vintaro"

  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
  ; The installer's language, when it recorded one.
  ReadRegStr $0 HKCU "${UNINST_KEY}" "InstallerLanguage"
  StrCmp $0 "" +2
  StrCpy $LANGUAGE $0
FunctionEnd
