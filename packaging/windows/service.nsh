; The agent's Windows service, through the service control manager's own
; functions (no sc.exe command line to quote): registration, stop with a
; bounded wait, start and deletion. Each function leaves its result in $R0
; and, on failure, the error text in $R1.

!include LogicLib.nsh

!define QUENLOW_SERVICE_NAME "QuenlowAgent"
!define QUENLOW_SERVICE_DISPLAY_NAME "Quenlow endpoint agent"
!define QUENLOW_SERVICE_DESCRIPTION "Measures this machine, reports what is unusual to the Quenlow control plane and runs its signed read-only jobs."
; The agent ends its current step (at most a 30-second request) before it
; stops; this is the same bound the Linux unit gives it.
!define QUENLOW_STOP_POLLS 360 ; of 250 ms: 90 seconds

!define /ifndef SERVICE_WIN32_OWN_PROCESS 0x10
!define /ifndef SERVICE_DEMAND_START 3
!define /ifndef SERVICE_ERROR_NORMAL 1
!define /ifndef SERVICE_NO_CHANGE 0xFFFFFFFF
!define /ifndef SERVICE_ALL_ACCESS 0xF01FF
!define /ifndef SERVICE_STOPPED 1
!define /ifndef SERVICE_STOP_PENDING 3
!define /ifndef ERROR_SERVICE_DOES_NOT_EXIST 1060
!define /ifndef ERROR_SERVICE_EXISTS 1073
!define /ifndef ERROR_SERVICE_MARKED_FOR_DELETE 1072
!define /ifndef ERROR_SERVICE_ALREADY_RUNNING 1056
!define /ifndef ERROR_INVALID_LEVEL 124
!define QUENLOW_SCM_CONNECT_AND_CREATE 3 ; SC_MANAGER_CONNECT|SC_MANAGER_CREATE_SERVICE
!define QUENLOW_SERVICE_STOP_ACCESS 0x24  ; SERVICE_STOP|SERVICE_QUERY_STATUS
!define QUENLOW_SERVICE_DELETE_ACCESS 0x10000

; Stops the service when it runs and waits until it has stopped and its
; process has exited: a service reports STOPPED before its process ends,
; and the process still holds the program file and the state lock. The
; process is opened (SYNCHRONIZE) while it runs, so its id cannot be reused
; meanwhile; SERVICE_STATUS_PROCESS (QueryServiceStatusEx, level 0) names
; it. $R0: 0 no such service, 1 it was not running, 2 it was running and
; has stopped, -1 failure (text in $R1).
!macro QUENLOW_STOP_SERVICE_FUNCTION PREFIX
Function ${PREFIX}StopAgentService
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  StrCpy $R1 ""
  StrCpy $5 0
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p .r0 ?e'
  Pop $4
  ${If} $0 = 0
    StrCpy $R0 -1
    StrCpy $R1 "cannot open the service control manager: os error $4"
    Goto done
  ${EndIf}
  System::Call 'advapi32::OpenServiceW(p r0, w "${QUENLOW_SERVICE_NAME}", i ${QUENLOW_SERVICE_STOP_ACCESS}) p .r1 ?e'
  Pop $4
  ${If} $1 = 0
    ${If} $4 = ${ERROR_SERVICE_DOES_NOT_EXIST}
      StrCpy $R0 0
    ${Else}
      StrCpy $R0 -1
      StrCpy $R1 "cannot open the ${QUENLOW_SERVICE_NAME} service: os error $4"
    ${EndIf}
    Goto close_manager
  ${EndIf}

  ; SERVICE_STATUS_PROCESS: nine DWORDs, the current state second, the
  ; process id eighth. Its first seven are the SERVICE_STATUS that
  ; ControlService fills.
  System::Call '*(i, i, i, i, i, i, i, i, i) p .r2'
  StrCpy $R0 1
  StrCpy $3 0
  ${Do}
    System::Call 'advapi32::QueryServiceStatusEx(p r1, i 0, p r2, i 36, *i 0) i .r4 ?e'
    ${If} $4 = 0
      Pop $4
      StrCpy $R0 -1
      StrCpy $R1 "cannot query the ${QUENLOW_SERVICE_NAME} service: os error $4"
      ${Break}
    ${EndIf}
    Pop $4
    System::Call '*$2(i, i .r4)'
    ${If} $5 = 0
    ${AndIf} $4 <> ${SERVICE_STOPPED}
      System::Call '*$2(i, i, i, i, i, i, i, i .r5)'
      ${If} $5 <> 0
        System::Call 'kernel32::OpenProcess(i 0x100000, i 0, i r5) p .r5' ; SYNCHRONIZE
      ${EndIf}
    ${EndIf}
    ${If} $4 = ${SERVICE_STOPPED}
      ${Break}
    ${EndIf}
    StrCpy $R0 2
    ${If} $3 >= ${QUENLOW_STOP_POLLS}
      StrCpy $R0 -1
      StrCpy $R1 "the ${QUENLOW_SERVICE_NAME} service did not stop within 90 seconds"
      ${Break}
    ${EndIf}
    ; A service that is still starting refuses the control for now: ask
    ; again on each round until it is stopping.
    ${If} $4 <> ${SERVICE_STOP_PENDING}
      System::Call 'advapi32::ControlService(p r1, i 1, p r2)'
    ${EndIf}
    Sleep 250
    IntOp $3 $3 + 1
  ${Loop}
  ; The rest of the same 90 seconds for the process to exit.
  ${If} $5 <> 0
    ${If} $R0 = 2
      IntOp $3 ${QUENLOW_STOP_POLLS} - $3
      IntOp $3 $3 * 250
      System::Call 'kernel32::WaitForSingleObject(p r5, i r3) i .r4'
      ${If} $4 <> 0 ; WAIT_OBJECT_0
        StrCpy $R0 -1
        StrCpy $R1 "the process of the ${QUENLOW_SERVICE_NAME} service did not exit within 90 seconds"
      ${EndIf}
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r5)'
  ${EndIf}
  System::Free $2
  System::Call 'advapi32::CloseServiceHandle(p r1)'
close_manager:
  System::Call 'advapi32::CloseServiceHandle(p r0)'
done:
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend

; Registers the service for the command line in $R9, or, when it exists
; already (an upgrade), points it at that command line and keeps the start
; type and account the operator chose. A new service starts on demand only:
; the machine has to be enrolled before it can run.
; $R0: 0 registered, -1 failure (text in $R1).
Function RegisterAgentService
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  StrCpy $R1 ""
  StrCpy $R0 -1
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i ${QUENLOW_SCM_CONNECT_AND_CREATE}) p .r0 ?e'
  Pop $4
  ${If} $0 = 0
    StrCpy $R1 "cannot open the service control manager: os error $4"
    Goto done
  ${EndIf}
  ; No account: LocalSystem, which the state directory's access list names.
  System::Call 'advapi32::CreateServiceW(p r0, w "${QUENLOW_SERVICE_NAME}", w "${QUENLOW_SERVICE_DISPLAY_NAME}", i ${SERVICE_ALL_ACCESS}, i ${SERVICE_WIN32_OWN_PROCESS}, i ${SERVICE_DEMAND_START}, i ${SERVICE_ERROR_NORMAL}, w R9, p 0, p 0, p 0, p 0, p 0) p .r1 ?e'
  Pop $4
  ${If} $1 = 0
    ${If} $4 <> ${ERROR_SERVICE_EXISTS}
      StrCpy $R1 "cannot register the ${QUENLOW_SERVICE_NAME} service: os error $4"
      Goto close_manager
    ${EndIf}
    System::Call 'advapi32::OpenServiceW(p r0, w "${QUENLOW_SERVICE_NAME}", i ${SERVICE_ALL_ACCESS}) p .r1 ?e'
    Pop $4
    ${If} $1 = 0
      StrCpy $R1 "cannot open the ${QUENLOW_SERVICE_NAME} service: os error $4"
      Goto close_manager
    ${EndIf}
    System::Call 'advapi32::ChangeServiceConfigW(p r1, i ${SERVICE_WIN32_OWN_PROCESS}, i ${SERVICE_NO_CHANGE}, i ${SERVICE_NO_CHANGE}, w R9, p 0, p 0, p 0, p 0, p 0, w "${QUENLOW_SERVICE_DISPLAY_NAME}") i .r2 ?e'
    Pop $4
    ${If} $2 = 0
      StrCpy $R1 "cannot update the ${QUENLOW_SERVICE_NAME} service: os error $4"
      Goto close_service
    ${EndIf}
  ${EndIf}

  ; SERVICE_DESCRIPTIONW: one string pointer.
  System::Call '*(w "${QUENLOW_SERVICE_DESCRIPTION}") p .r3'
  System::Call 'advapi32::ChangeServiceConfig2W(p r1, i 1, p r3) i .r2 ?e'
  Pop $4
  System::Free $3
  ${If} $2 = 0
    StrCpy $R1 "cannot describe the ${QUENLOW_SERVICE_NAME} service: os error $4"
    Goto close_service
  ${EndIf}

  ; Like the Linux unit's Restart=on-failure: a failed agent is started
  ; again after 30 seconds, also when it stopped itself with an error
  ; (exit code 1064) rather than crashed. SERVICE_FAILURE_ACTIONSW on x64:
  ; reset period, padding, reboot message, command, action count, padding,
  ; actions; the last action repeats for every later failure.
  System::Call '*(i 1, i 30000, i 1, i 30000, i 1, i 30000) p .r3' ; SC_ACTION_RESTART
  System::Call '*(i 86400, i 0, p 0, p 0, i 3, i 0, p r3) p .r5'
  System::Call 'advapi32::ChangeServiceConfig2W(p r1, i 2, p r5) i .r2 ?e'
  Pop $4
  System::Free $5
  System::Free $3
  ${If} $2 = 0
    StrCpy $R1 "cannot set the recovery of the ${QUENLOW_SERVICE_NAME} service: os error $4"
    Goto close_service
  ${EndIf}
  System::Call '*(i 1) p .r3' ; SERVICE_FAILURE_ACTIONS_FLAG: also for non-crash failures
  System::Call 'advapi32::ChangeServiceConfig2W(p r1, i 4, p r3) i .r2 ?e'
  Pop $4
  System::Free $3
  ${If} $2 = 0
  ${AndIf} $4 = ${ERROR_INVALID_LEVEL}
    ; Wine knows no such setting; Windows has it since Vista.
    DetailPrint "this system restarts the service only after a crash"
  ${ElseIf} $2 = 0
    StrCpy $R1 "cannot set the recovery of the ${QUENLOW_SERVICE_NAME} service: os error $4"
    Goto close_service
  ${EndIf}
  StrCpy $R0 0

close_service:
  System::Call 'advapi32::CloseServiceHandle(p r1)'
close_manager:
  System::Call 'advapi32::CloseServiceHandle(p r0)'
done:
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Starts the service again after an upgrade stopped it.
; $R0: 0 started (or already running), -1 failure (text in $R1).
Function StartAgentService
  Push $0
  Push $1
  Push $2
  Push $4
  StrCpy $R0 -1
  StrCpy $R1 ""
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p .r0 ?e'
  Pop $4
  ${If} $0 = 0
    StrCpy $R1 "cannot open the service control manager: os error $4"
    Goto done
  ${EndIf}
  System::Call 'advapi32::OpenServiceW(p r0, w "${QUENLOW_SERVICE_NAME}", i 0x10) p .r1 ?e' ; SERVICE_START
  Pop $4
  ${If} $1 = 0
    StrCpy $R1 "cannot open the ${QUENLOW_SERVICE_NAME} service: os error $4"
    Goto close_manager
  ${EndIf}
  System::Call 'advapi32::StartServiceW(p r1, i 0, p 0) i .r2 ?e'
  Pop $4
  ${If} $2 = 0
  ${AndIf} $4 <> ${ERROR_SERVICE_ALREADY_RUNNING}
    StrCpy $R1 "cannot start the ${QUENLOW_SERVICE_NAME} service: os error $4"
  ${Else}
    StrCpy $R0 0
  ${EndIf}
  System::Call 'advapi32::CloseServiceHandle(p r1)'
close_manager:
  System::Call 'advapi32::CloseServiceHandle(p r0)'
done:
  Pop $4
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Deletes the service (stop it first). $R0: 0 deleted or absent, -1
; failure (text in $R1).
Function un.DeleteAgentService
  Push $0
  Push $1
  Push $2
  Push $4
  StrCpy $R0 -1
  StrCpy $R1 ""
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p .r0 ?e'
  Pop $4
  ${If} $0 = 0
    StrCpy $R1 "cannot open the service control manager: os error $4"
    Goto done
  ${EndIf}
  System::Call 'advapi32::OpenServiceW(p r0, w "${QUENLOW_SERVICE_NAME}", i ${QUENLOW_SERVICE_DELETE_ACCESS}) p .r1 ?e'
  Pop $4
  ${If} $1 = 0
    ${If} $4 = ${ERROR_SERVICE_DOES_NOT_EXIST}
      StrCpy $R0 0
    ${Else}
      StrCpy $R1 "cannot open the ${QUENLOW_SERVICE_NAME} service: os error $4"
    ${EndIf}
    Goto close_manager
  ${EndIf}
  System::Call 'advapi32::DeleteService(p r1) i .r2 ?e'
  Pop $4
  ${If} $2 <> 0
  ${OrIf} $4 = ${ERROR_SERVICE_MARKED_FOR_DELETE}
    StrCpy $R0 0
  ${Else}
    StrCpy $R1 "cannot delete the ${QUENLOW_SERVICE_NAME} service: os error $4"
  ${EndIf}
  System::Call 'advapi32::CloseServiceHandle(p r1)'
close_manager:
  System::Call 'advapi32::CloseServiceHandle(p r0)'
done:
  Pop $4
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
