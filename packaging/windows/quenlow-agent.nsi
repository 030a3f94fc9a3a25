; Installer of the Quenlow endpoint agent for 64-bit Windows, built by
; makensis from the Windows build's quenlow-agent.exe
; (tools/package-windows.sh, or the quenlow-agent-setup target):
;
;   makensis -DQUENLOW_AGENT_EXE=PATH -DQUENLOW_VERSION=X.Y.Z \
;            -DQUENLOW_OUTFILE=PATH [-DQUENLOW_SBOM=PATH] \
;            [-DQUENLOW_SIGN=COMMAND] quenlow-agent.nsi
;
; QUENLOW_SBOM is the program's software bill of materials, installed beside
; it. QUENLOW_SIGN (tools/sign-windows.sh, with the operator's certificate in
; its environment) signs the uninstaller and the installer as they are
; written.
;
; It installs the program under Program Files, creates the protected state
; directory under ProgramData and registers the service "QuenlowAgent"
; (own process, LocalSystem, started on demand: enrol first). An upgrade
; stops a running service, replaces the program and starts it again. The
; uninstaller stops and deletes the service and removes the program; the
; state directory, which holds the enrolled identity and the events not yet
; delivered, stays unless the operator asks for it to go (/PURGE, or "Yes"
; to the question of an interactive uninstallation).
;
; Silent: quenlow-agent-setup.exe /S [/D=DIR]; uninstall.exe /S [/PURGE].
; Exit status 0 on success, 2 when the installation was refused or failed
; (the reason is shown in interactive mode); the uninstaller's 3010 means a
; program still in use is removed at the next restart.

!ifndef QUENLOW_AGENT_EXE | QUENLOW_VERSION | QUENLOW_OUTFILE
  !error "define QUENLOW_AGENT_EXE, QUENLOW_VERSION and QUENLOW_OUTFILE"
!endif

Unicode true
; The agent is a 64-bit program: so is its installer, which sees the
; native registry and Program Files without redirection.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all

!include LogicLib.nsh
!include FileFunc.nsh
!include MUI2.nsh
!include "protected-directory.nsh"
!include "service.nsh"

!define QUENLOW_UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuenlowAgent"
!define QUENLOW_UNINSTALLER "uninstall.exe"
; The state directory: SYSTEM, the Administrators and the owner (set to the
; Administrators) have full access; nothing is inherited from ProgramData,
; whose access list lets every user create folders and files. The access
; list is the one the agent itself applies to its state directory.
!define QUENLOW_STATE_DIRECTORY_SDDL "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)"
; The program directory: the service runs this program as LocalSystem, so
; only SYSTEM and the Administrators may change it, whatever directory /D
; names; users may read and run it.
!define QUENLOW_PROGRAM_DIRECTORY_SDDL "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"

!ifdef QUENLOW_SIGN
  !uninstfinalize '${QUENLOW_SIGN} "%1"' = 0
  !finalize '${QUENLOW_SIGN} "%1"' = 0
!endif

Name "Quenlow endpoint agent"
OutFile "${QUENLOW_OUTFILE}"
InstallDir "$PROGRAMFILES64\Quenlow"
; An upgrade goes where the earlier installation is, unless /D says otherwise.
InstallDirRegKey HKLM "${QUENLOW_UNINSTALL_KEY}" "InstallLocation"
BrandingText "Quenlow endpoint agent ${QUENLOW_VERSION}"

VIProductVersion "${QUENLOW_VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Quenlow endpoint agent"
VIAddVersionKey /LANG=1033 "ProductVersion" "${QUENLOW_VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${QUENLOW_VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "Quenlow endpoint agent setup"
VIAddVersionKey /LANG=1033 "CompanyName" "Quenlow"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Quenlow"

Var StateDirectory
Var ServiceWasRunning

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

!insertmacro QUENLOW_STOP_SERVICE_FUNCTION ""
!insertmacro QUENLOW_STOP_SERVICE_FUNCTION "un."

; Shows the reason (interactive only), records it in the details and ends
; with exit status 2, before anything further is changed.
!macro QUENLOW_FAIL TEXT
  DetailPrint "${TEXT}"
  MessageBox MB_OK|MB_ICONSTOP "${TEXT}" /SD IDOK
  SetErrorLevel 2
  Abort
!macroend

Function .onInit
  SetShellVarContext all
  StrCpy $StateDirectory "$APPDATA\Quenlow"
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_OK|MB_ICONSTOP "The Quenlow agent must be installed by an administrator." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd

; The program directory must be new, empty, or hold an earlier
; installation: its access list is replaced, which must never happen to a
; directory of something else. $R0: 1 acceptable, 0 not.
Function CheckProgramDirectory
  Push $0
  Push $1
  StrCpy $R0 1
  ${If} ${FileExists} "$INSTDIR\quenlow-agent.exe"
  ${AndIf} ${FileExists} "$INSTDIR\${QUENLOW_UNINSTALLER}"
    ; An earlier installation.
  ${ElseIf} ${FileExists} "$INSTDIR\*.*"
    FindFirst $0 $1 "$INSTDIR\*.*"
    ${DoUntil} $1 == ""
      ${If} $1 != "."
      ${AndIf} $1 != ".."
        StrCpy $R0 0
        ${Break}
      ${EndIf}
      FindNext $0 $1
    ${Loop}
    FindClose $0
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

Function .onVerifyInstDir
  Call CheckProgramDirectory
  ${If} $R0 = 0
    Abort
  ${EndIf}
FunctionEnd

Section "Quenlow endpoint agent" SectionAgent
  SectionIn RO
  SetShellVarContext all
  SetDetailsPrint both

  ; .onVerifyInstDir does not see a /D of a silent installation.
  Call CheckProgramDirectory
  ${If} $R0 = 0
    !insertmacro QUENLOW_FAIL "$INSTDIR must be a new or empty directory or hold an earlier Quenlow installation"
  ${EndIf}

  ; The state directory first: when it cannot be made safe nothing else
  ; has been changed.
  Push $StateDirectory
  Push "${QUENLOW_STATE_DIRECTORY_SDDL}"
  Call ProtectDirectory
  Pop $0
  ${If} $0 != ""
    !insertmacro QUENLOW_FAIL "$0"
  ${EndIf}

  ; An upgrade replaces a program that may be running.
  Call StopAgentService
  ${If} $R0 = -1
    !insertmacro QUENLOW_FAIL "$R1"
  ${EndIf}
  ${If} $R0 = 2
    StrCpy $ServiceWasRunning 1
  ${Else}
    StrCpy $ServiceWasRunning 0
  ${EndIf}

  ${GetParent} "$INSTDIR" $0
  CreateDirectory "$0"
  Push $INSTDIR
  Push "${QUENLOW_PROGRAM_DIRECTORY_SDDL}"
  Call ProtectDirectory
  Pop $0
  ${If} $0 != ""
    !insertmacro QUENLOW_FAIL "$0"
  ${EndIf}

  SetOutPath "$INSTDIR"
  SetOverwrite on
  ClearErrors
  File "/oname=quenlow-agent.exe" "${QUENLOW_AGENT_EXE}"
  ${If} ${Errors}
    !insertmacro QUENLOW_FAIL "cannot write $INSTDIR\quenlow-agent.exe"
  ${EndIf}
!ifdef QUENLOW_SBOM
  File "/oname=quenlow-agent.spdx.json" "${QUENLOW_SBOM}"
  ${If} ${Errors}
    !insertmacro QUENLOW_FAIL "cannot write $INSTDIR\quenlow-agent.spdx.json"
  ${EndIf}
!endif
  WriteUninstaller "$INSTDIR\${QUENLOW_UNINSTALLER}"
  ${If} ${Errors}
    !insertmacro QUENLOW_FAIL "cannot write $INSTDIR\${QUENLOW_UNINSTALLER}"
  ${EndIf}

  ; Entered before the service: whatever fails later, the installation
  ; can be removed from Add/Remove Programs.
  ClearErrors
  WriteRegStr HKLM "${QUENLOW_UNINSTALL_KEY}" "DisplayName" "Quenlow endpoint agent"
  WriteRegStr HKLM "${QUENLOW_UNINSTALL_KEY}" "DisplayVersion" "${QUENLOW_VERSION}"
  WriteRegStr HKLM "${QUENLOW_UNINSTALL_KEY}" "Publisher" "Quenlow"
  WriteRegStr HKLM "${QUENLOW_UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quenlow-agent.exe"
  WriteRegStr HKLM "${QUENLOW_UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${QUENLOW_UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${QUENLOW_UNINSTALLER}"'
  WriteRegStr HKLM "${QUENLOW_UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${QUENLOW_UNINSTALLER}" /S'
  WriteRegStr HKLM "${QUENLOW_UNINSTALL_KEY}" "StateDirectory" "$StateDirectory"
  WriteRegDWORD HKLM "${QUENLOW_UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${QUENLOW_UNINSTALL_KEY}" "NoRepair" 1
  ${If} ${Errors}
    !insertmacro QUENLOW_FAIL "cannot write the Add/Remove Programs entry"
  ${EndIf}
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${QUENLOW_UNINSTALL_KEY}" "EstimatedSize" $0

  ; Both paths are quoted: Program Files has a space, and an unquoted path
  ; with spaces lets Windows try C:\Program.exe first.
  StrCpy $R9 '"$INSTDIR\quenlow-agent.exe" service --state-dir "$StateDirectory"'
  Call RegisterAgentService
  ${If} $R0 = -1
    !insertmacro QUENLOW_FAIL "$R1"
  ${EndIf}

  ${If} $ServiceWasRunning = 1
    Call StartAgentService
    ${If} $R0 = -1
      ; The new program is in place; the operator can start it by hand.
      DetailPrint "$R1"
      MessageBox MB_OK|MB_ICONEXCLAMATION "$R1" /SD IDOK
    ${EndIf}
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext all
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_OK|MB_ICONSTOP "The Quenlow agent must be removed by an administrator." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  ReadRegStr $StateDirectory HKLM "${QUENLOW_UNINSTALL_KEY}" "StateDirectory"
  ${If} $StateDirectory == ""
    StrCpy $StateDirectory "$APPDATA\Quenlow"
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  SetDetailsPrint both

  ; The program cannot be removed while it runs.
  Call un.StopAgentService
  ${If} $R0 = -1
    !insertmacro QUENLOW_FAIL "$R1"
  ${EndIf}
  Call un.DeleteAgentService
  ${If} $R0 = -1
    !insertmacro QUENLOW_FAIL "$R1"
  ${EndIf}

  ; A program still in use (an agent started by hand with `run`) goes at
  ; the next restart; exit status 3010 says so, as Windows installers do.
  Delete /REBOOTOK "$INSTDIR\quenlow-agent.exe"
  Delete "$INSTDIR\quenlow-agent.spdx.json"
  Delete "$INSTDIR\${QUENLOW_UNINSTALLER}"
  ; Only an empty directory: /D may have named one that held more.
  RMDir "$INSTDIR"
  ${If} ${RebootFlag}
    DetailPrint "$INSTDIR\quenlow-agent.exe is in use: it is removed at the next restart"
    SetErrorLevel 3010
  ${EndIf}
  DeleteRegKey HKLM "${QUENLOW_UNINSTALL_KEY}"

  ; The enrolled identity and the undelivered events stay for a later
  ; installation unless the operator asks otherwise.
  ${un.GetParameters} $0
  ClearErrors
  ${un.GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    RMDir /r "$StateDirectory"
  ${ElseIf} ${FileExists} "$StateDirectory\*.*"
    MessageBox MB_YESNO|MB_DEFBUTTON2|MB_ICONQUESTION \
      "Also delete the agent's state in $StateDirectory? It holds this machine's enrolled identity and the events not yet delivered; without it the machine must be enrolled again." \
      /SD IDNO IDNO keep_state
    RMDir /r "$StateDirectory"
  keep_state:
  ${EndIf}
SectionEnd
