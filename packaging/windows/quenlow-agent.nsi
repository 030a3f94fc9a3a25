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
; (own process, LocalSystem, started on demand: enrol first). It adopts an
; existing directory only when nobody but SYSTEM and the Administrators can
; change it, and refuses a program directory whose parents users may
; change. An upgrade stops a running service, waits for its process to
; exit, replaces the program (written beside it, then renamed over it) and
; starts it again; a failed upgrade starts the earlier one again. The
; uninstaller stops and deletes the service and removes the program; the
; state directory, which holds the enrolled identity and the events not yet
; delivered, stays unless the operator asks for it to go (/PURGE, or "Yes"
; to the question of an interactive uninstallation; never through a link).
;
; Silent: quenlow-agent-setup.exe /S [/D=DIR];
;   "DIR\uninstall.exe" /S [/PURGE] _?=DIR   (the QuietUninstallString)
; Without _?=DIR, NSIS's uninstaller copies itself to %TEMP%, starts the
; copy and returns 0 at once; with it, it runs in place, waits and its exit
; status is real. _?= comes last and unquoted, also with spaces in DIR.
; Exit status 0 on success, 2 when the (un)installation was refused or
; failed (the reason is shown in interactive mode); the uninstaller's 3010
; means a program still in use is removed at the next restart.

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

; The same, once the service may have been stopped for the upgrade: it is
; started again, so a failed upgrade leaves the earlier installation
; running (its program is still in place when the new one could not be
; written or renamed over it).
!macro QUENLOW_FAIL_RESTARTING TEXT
  DetailPrint "${TEXT}"
  MessageBox MB_OK|MB_ICONSTOP "${TEXT}" /SD IDOK
  ${If} $ServiceWasRunning = 1
    Call StartAgentService
    ${If} $R0 = -1
      DetailPrint "$R1"
    ${EndIf}
  ${EndIf}
  SetErrorLevel 2
  Abort
!macroend

Function .onInit
  SetShellVarContext all
  StrCpy $ServiceWasRunning 0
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
; directory of something else. An earlier installation holds the program
; and the uninstaller (also when an uninstallation left both to the next
; restart, as the program was in use), or only the uninstaller, which an
; uninstallation run in place leaves to the next restart when it cannot
; move itself away; CancelPendingDeletions then keeps the new files.
; $R0: 1 acceptable, 0 not.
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
      ${AndIf} $1 != "${QUENLOW_UNINSTALLER}"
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

  ; A parent that users may change lets them swap the directory after the
  ; checks; nothing has been changed yet.
  Push $INSTDIR
  Call CheckParentsTrust
  Pop $0
  ${If} $0 != ""
    !insertmacro QUENLOW_FAIL "$0"
  ${EndIf}
  Push $StateDirectory
  Call CheckParentsTrust
  Pop $0
  ${If} $0 != ""
    !insertmacro QUENLOW_FAIL "$0"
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

  ; Missing parents get the program directory's protection too.
  Push $INSTDIR
  Push "${QUENLOW_PROGRAM_DIRECTORY_SDDL}"
  Call CreateParents
  Pop $0
  ${If} $0 != ""
    !insertmacro QUENLOW_FAIL_RESTARTING "$0"
  ${EndIf}
  Push $INSTDIR
  Push "${QUENLOW_PROGRAM_DIRECTORY_SDDL}"
  Call ProtectDirectory
  Pop $0
  ${If} $0 != ""
    !insertmacro QUENLOW_FAIL_RESTARTING "$0"
  ${EndIf}
  Call CancelPendingDeletions
  ${If} $0 != ""
    !insertmacro QUENLOW_FAIL_RESTARTING "$0"
  ${EndIf}

  ; Written beside the program, then renamed over it in one step
  ; (MoveFileExW with MOVEFILE_REPLACE_EXISTING|MOVEFILE_WRITE_THROUGH):
  ; a failure never leaves a half-written program, and a program still in
  ; use (started by hand) stays as it was.
  SetOutPath "$INSTDIR"
  SetOverwrite on
  ClearErrors
  File "/oname=quenlow-agent.exe.new" "${QUENLOW_AGENT_EXE}"
  ${If} ${Errors}
    Delete "$INSTDIR\quenlow-agent.exe.new"
    !insertmacro QUENLOW_FAIL_RESTARTING "cannot write $INSTDIR\quenlow-agent.exe.new"
  ${EndIf}
  System::Call 'kernel32::MoveFileExW(w "$INSTDIR\quenlow-agent.exe.new", w "$INSTDIR\quenlow-agent.exe", i 9) i .r0 ?e'
  Pop $1
  ${If} $0 = 0
    Delete "$INSTDIR\quenlow-agent.exe.new"
    !insertmacro QUENLOW_FAIL_RESTARTING "cannot replace $INSTDIR\quenlow-agent.exe (os error $1): is it still running?"
  ${EndIf}
!ifdef QUENLOW_SBOM
  File "/oname=quenlow-agent.spdx.json" "${QUENLOW_SBOM}"
  ${If} ${Errors}
    !insertmacro QUENLOW_FAIL_RESTARTING "cannot write $INSTDIR\quenlow-agent.spdx.json"
  ${EndIf}
!endif
  WriteUninstaller "$INSTDIR\${QUENLOW_UNINSTALLER}"
  ${If} ${Errors}
    !insertmacro QUENLOW_FAIL_RESTARTING "cannot write $INSTDIR\${QUENLOW_UNINSTALLER}"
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
  ; In place (_?=), so that whoever runs it waits for its real exit status.
  WriteRegStr HKLM "${QUENLOW_UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${QUENLOW_UNINSTALLER}" /S _?=$INSTDIR'
  WriteRegStr HKLM "${QUENLOW_UNINSTALL_KEY}" "StateDirectory" "$StateDirectory"
  WriteRegDWORD HKLM "${QUENLOW_UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${QUENLOW_UNINSTALL_KEY}" "NoRepair" 1
  ${If} ${Errors}
    !insertmacro QUENLOW_FAIL_RESTARTING "cannot write the Add/Remove Programs entry"
  ${EndIf}
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${QUENLOW_UNINSTALL_KEY}" "EstimatedSize" $0

  ; Both paths are quoted: Program Files has a space, and an unquoted path
  ; with spaces lets Windows try C:\Program.exe first.
  StrCpy $R9 '"$INSTDIR\quenlow-agent.exe" service --state-dir "$StateDirectory"'
  Call RegisterAgentService
  ${If} $R0 = -1
    !insertmacro QUENLOW_FAIL_RESTARTING "$R1"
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

; Cancels the deletions at restart that an earlier uninstallation left for
; $INSTDIR and the files in it (a program then in use, an uninstaller run
; in place): they would delete the new ones. The Session Manager's
; PendingFileRenameOperations (REG_MULTI_SZ, where MoveFileExW with
; MOVEFILE_DELAY_UNTIL_REBOOT records them) holds pairs of source
; ("\??\PATH") and target, an empty target for a deletion. $0: "" or the
; error text.
Function CancelPendingDeletions
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  Push $9
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  StrCpy $0 ""
  ; KEY_QUERY_VALUE|KEY_SET_VALUE|KEY_WOW64_64KEY
  System::Call 'advapi32::RegOpenKeyExW(p 0x80000002, w "SYSTEM\CurrentControlSet\Control\Session Manager", i 0, i 0x103, *p .r1) i .r2'
  ${If} $2 <> 0
    Goto done
  ${EndIf}
  System::Call 'advapi32::RegQueryValueExW(p r1, w "PendingFileRenameOperations", p 0, *i .r3, p 0, *i .r4) i .r2'
  ${If} $2 <> 0
  ${OrIf} $3 <> 7 ; REG_MULTI_SZ
    Goto close_key
  ${EndIf}
  ; Both buffers zeroed (System::Alloc) and four bytes longer: the value
  ; may lack its final terminators.
  IntOp $5 $4 + 4
  System::Alloc $5
  Pop $5
  IntOp $6 $4 + 4
  System::Alloc $6
  Pop $6
  System::Call 'advapi32::RegQueryValueExW(p r1, w "PendingFileRenameOperations", p 0, p 0, p r5, *i r4) i .r2'
  ${If} $2 <> 0
    StrCpy $0 "cannot read the deletions pending at restart: os error $2"
    Goto free
  ${EndIf}
  StrCpy $3 $5 ; the next pair
  IntPtrOp $4 $5 + $4 ; the end
  StrCpy $7 0 ; bytes kept
  StrCpy $9 0 ; pairs dropped
  ${Do}
    ${IfThen} $3 P>= $4 ${|} ${Break} ${|}
    System::Call 'kernel32::lstrlenW(p r3) i .r2'
    ${IfThen} $2 = 0 ${|} ${Break} ${|}
    System::Call 'kernel32::lstrcpynW(w .r8, p r3, i ${NSIS_MAX_STRLEN})'
    IntOp $R2 $2 + 1
    IntOp $R2 $R2 * 2
    IntPtrOp $R2 $3 + $R2 ; the target
    System::Call 'kernel32::lstrlenW(p R2) i .R4'
    IntOp $R3 $R4 + 1
    IntOp $R3 $R3 * 2
    IntPtrOp $R3 $R2 + $R3 ; the next pair
    StrCpy $R5 0
    ${If} $R4 = 0
      StrCpy $2 $8 4
      ${If} $2 == "\??\"
        StrCpy $8 $8 "" 4
      ${EndIf}
      StrLen $2 "$INSTDIR\"
      StrCpy $2 $8 $2
      ${If} $8 == $INSTDIR
      ${OrIf} $2 == "$INSTDIR\"
        StrCpy $R5 1
      ${EndIf}
    ${EndIf}
    IntPtrOp $2 $R3 - $3
    ${If} $R5 = 1
      IntOp $9 $9 + 1
    ${Else}
      IntPtrOp $R2 $6 + $7
      System::Call 'kernel32::RtlMoveMemory(p R2, p r3, p r2)'
      IntOp $7 $7 + $2
    ${EndIf}
    StrCpy $3 $R3
  ${Loop}
  ${If} $9 > 0
    ${If} $7 = 0
      System::Call 'advapi32::RegDeleteValueW(p r1, w "PendingFileRenameOperations") i .r2'
    ${Else}
      IntOp $7 $7 + 2 ; the list's final terminator
      System::Call 'advapi32::RegSetValueExW(p r1, w "PendingFileRenameOperations", i 0, i 7, p r6, i r7) i .r2'
    ${EndIf}
    ${If} $2 <> 0
      StrCpy $0 "cannot cancel the deletions at restart pending for $INSTDIR: os error $2"
    ${Else}
      DetailPrint "cancelled the deletions at restart pending for $INSTDIR"
    ${EndIf}
  ${EndIf}
free:
  System::Free $6
  System::Free $5
close_key:
  System::Call 'advapi32::RegCloseKey(p r1)'
done:
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $9
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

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

; Moves a file in use (a running program can be renamed, not deleted) out
; of the program directory to a new name in $TEMP, and has it deleted at the
; next restart. Fails when $TEMP is on another volume (MoveFileExW without
; MOVEFILE_COPY_ALLOWED), or where a running program cannot be renamed, as
; under Wine. $0: 1 moved, 0 not.
Function un.MoveAside
  Exch $1
  Push $2
  GetTempFileName $2
  System::Call 'kernel32::MoveFileExW(w r1, w r2, i 9) i .r0' ; REPLACE_EXISTING|WRITE_THROUGH
  ${If} $0 = 0
    Delete $2
  ${Else}
    StrCpy $0 1
    System::Call 'kernel32::MoveFileExW(w r2, p 0, i 4)' ; DELAY_UNTIL_REBOOT
  ${EndIf}
  Pop $2
  Pop $1
FunctionEnd

; Refuses to purge a state directory that is not itself: a junction or a
; link (whose target's files RMDir /r would delete), or one reached through
; a link anywhere in its path (GetFinalPathNameByHandleW names the directory
; the path leads to; under Wine it also resolves Unix symbolic links, which
; Wine does not report as reparse points). $0: "" or the reason.
Function un.CheckPurgeable
  Push $1
  Push $2
  Push $3
  StrCpy $0 ""
  System::Call 'kernel32::CreateFileW(w "$StateDirectory", i 0x80, i 7, p 0, i 3, i ${QUENLOW_DIRECTORY_OPEN_FLAGS}, p 0) p .r1 ?e'
  Pop $2
  ${If} $1 = ${INVALID_HANDLE_VALUE}
    StrCpy $0 "cannot open $StateDirectory: os error $2"
    Goto done
  ${EndIf}
  System::Call 'kernel32::GetFileAttributesW(w "$StateDirectory") i .r2'
  System::Call 'kernel32::CloseHandle(p r1)'
  IntOp $2 $2 & 0x410 ; FILE_ATTRIBUTE_DIRECTORY|FILE_ATTRIBUTE_REPARSE_POINT
  ${If} $2 <> 0x10
    StrCpy $0 "$StateDirectory is a link or not a directory"
    Goto done
  ${EndIf}
  System::Call 'kernel32::CreateFileW(w "$StateDirectory", i 0x80, i 7, p 0, i 3, i 0x02000000, p 0) p .r1' ; BACKUP_SEMANTICS
  System::Call 'kernel32::GetFinalPathNameByHandleW(p r1, w .r3, i ${NSIS_MAX_STRLEN}, i 0) i .r2'
  System::Call 'kernel32::CloseHandle(p r1)'
  ${If} $3 != "\\?\$StateDirectory"
    StrCpy $0 "$StateDirectory leads to $3"
  ${EndIf}
done:
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  SetDetailsPrint both

  ; Run in place (_?=DIR) it works on DIR: that must be this installation,
  ; where it put its uninstaller.
  ReadRegStr $0 HKLM "${QUENLOW_UNINSTALL_KEY}" "InstallLocation"
  ${IfNot} ${FileExists} "$INSTDIR\${QUENLOW_UNINSTALLER}"
    !insertmacro QUENLOW_FAIL "$INSTDIR holds no Quenlow installation"
  ${EndIf}
  ${If} $0 != ""
  ${AndIf} $0 != $INSTDIR
    !insertmacro QUENLOW_FAIL "$INSTDIR is not the installed Quenlow agent, which is in $0"
  ${EndIf}

  ; The enrolled identity and the undelivered events stay for a later
  ; installation unless the operator asks otherwise; a purge through a
  ; link is refused before anything is removed.
  StrCpy $R2 0
  ${un.GetParameters} $0
  ClearErrors
  ${un.GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    StrCpy $R2 1
    ${If} ${FileExists} "$StateDirectory\*.*"
      Call un.CheckPurgeable
      ${If} $0 != ""
        !insertmacro QUENLOW_FAIL "will not delete the state through a link ($0); nothing was removed"
      ${EndIf}
    ${EndIf}
  ${EndIf}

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
  ; the next restart, moved out of the directory when it can be; exit
  ; status 3010 says so, as Windows installers do.
  StrCpy $R3 0 ; files of ours left in the directory until the restart
  ClearErrors
  Delete "$INSTDIR\quenlow-agent.exe"
  ${If} ${Errors}
    Push "$INSTDIR\quenlow-agent.exe"
    Call un.MoveAside
    ${If} $0 = 0
      Delete /REBOOTOK "$INSTDIR\quenlow-agent.exe"
      StrCpy $R3 1
    ${EndIf}
    SetRebootFlag true
  ${EndIf}
  Delete "$INSTDIR\quenlow-agent.spdx.json"
  ; Run in place, the uninstaller is itself in use: moved away, or left to
  ; the restart; that alone is no reason for 3010 (nothing of the agent
  ; remains).
  ${If} $EXEPATH == "$INSTDIR\${QUENLOW_UNINSTALLER}"
    Push "$INSTDIR\${QUENLOW_UNINSTALLER}"
    Call un.MoveAside
    ${If} $0 = 0
      System::Call 'kernel32::MoveFileExW(w "$INSTDIR\${QUENLOW_UNINSTALLER}", p 0, i 4)' ; DELAY_UNTIL_REBOOT
      StrCpy $R3 1
    ${EndIf}
  ${Else}
    Delete "$INSTDIR\${QUENLOW_UNINSTALLER}"
  ${EndIf}
  ; Only an empty directory: /D may have named one that held more.
  RMDir "$INSTDIR"
  ${If} $R3 = 1
    ; After the files in it (the Session Manager works in order).
    System::Call 'kernel32::MoveFileExW(w "$INSTDIR", p 0, i 4)'
  ${EndIf}
  ${If} ${RebootFlag}
    DetailPrint "$INSTDIR\quenlow-agent.exe is in use: it is removed at the next restart"
    SetErrorLevel 3010
  ${EndIf}
  DeleteRegKey HKLM "${QUENLOW_UNINSTALL_KEY}"

  ${If} $R2 = 1
    RMDir /r "$StateDirectory"
  ${ElseIf} ${FileExists} "$StateDirectory\*.*"
    MessageBox MB_YESNO|MB_DEFBUTTON2|MB_ICONQUESTION \
      "Also delete the agent's state in $StateDirectory? It holds this machine's enrolled identity and the events not yet delivered; without it the machine must be enrolled again." \
      /SD IDNO IDNO keep_state
    Call un.CheckPurgeable
    ${If} $0 != ""
      DetailPrint "kept the state: $0"
      MessageBox MB_OK|MB_ICONEXCLAMATION "The state is kept: $0" /SD IDOK
    ${Else}
      RMDir /r "$StateDirectory"
    ${EndIf}
  keep_state:
  ${EndIf}
SectionEnd
