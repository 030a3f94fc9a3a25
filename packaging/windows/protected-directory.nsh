; Creates a directory with a protected security descriptor, or puts that
; descriptor on the directory when it already exists. The directory is never
; followed through a reparse point: it is opened as itself and refused when
; it is a junction, a link or not a directory, so an earlier planted link
; cannot redirect the new permissions elsewhere. A directory that exists
; already is only adopted when CheckDirectoryTrust accepts it with the
; rights of QUENLOW_WRITE_RIGHTS: whoever else created it could otherwise
; still hold an open handle with the rights it gave them, or have put
; files into it.
;
;   Push PATH
;   Push SDDL        ; owner and protected DACL, e.g. "O:BAD:P(A;OICI;FA;;;SY)..."
;   Call ProtectDirectory
;   Pop RESULT       ; "" on success, else the error text

!include LogicLib.nsh
!include FileFunc.nsh

!define /ifndef ERROR_ALREADY_EXISTS 183
!define /ifndef INVALID_HANDLE_VALUE -1
!define QUENLOW_DIRECTORY_ACCESS 0xE0080      ; READ_CONTROL|WRITE_DAC|WRITE_OWNER|FILE_READ_ATTRIBUTES
!define QUENLOW_DIRECTORY_OPEN_FLAGS 0x02200000 ; FILE_FLAG_BACKUP_SEMANTICS|FILE_FLAG_OPEN_REPARSE_POINT
!define QUENLOW_SECURITY_SET 0x80000005        ; OWNER|DACL|PROTECTED_DACL_SECURITY_INFORMATION
; Rights that let someone change a directory's contents or hand themselves
; more: FILE_ADD_FILE|FILE_ADD_SUBDIRECTORY|FILE_DELETE_CHILD|DELETE|
; WRITE_DAC|WRITE_OWNER|GENERIC_ALL|GENERIC_WRITE.
!define QUENLOW_WRITE_RIGHTS 0x500D0046
; Rights on a parent that let someone rename or replace what is in it (or
; the parent itself): FILE_DELETE_CHILD|DELETE|WRITE_DAC|WRITE_OWNER|
; GENERIC_ALL. Adding a folder beside ours is harmless.
!define QUENLOW_REPLACE_RIGHTS 0x100D0040

; Sets $R9 to 1 when the SID at the address on the stack is SYSTEM, the
; Administrators, TrustedInstaller, OWNER RIGHTS (the owner, checked
; separately) or the administrator running this installer (its token's
; user; under Wine the owner of every file of the user running Wine), else
; to 0.
!macro QUENLOW_TRUSTED_SID_FUNCTION PREFIX
Function ${PREFIX}IsTrustedSid
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $R9 0
  System::Call 'advapi32::ConvertSidToStringSidW(p r0, *p .r1) i .r3'
  ${If} $3 <> 0
    System::Call '*$1(&w256 .r2)'
    System::Call 'kernel32::LocalFree(p r1)'
    ${If} $2 == "S-1-5-18"
    ${OrIf} $2 == "S-1-5-32-544"
    ${OrIf} $2 == "S-1-3-4"
    ${OrIf} $2 == "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
      StrCpy $R9 1
    ${EndIf}
  ${EndIf}
  ; TOKEN_USER: the user's SID_AND_ATTRIBUTES, its SID pointer first.
  ${If} $R9 = 0
    System::Call 'advapi32::OpenProcessToken(p -1, i 8, *p .r1) i .r3' ; TOKEN_QUERY
    ${If} $3 <> 0
      System::Alloc 512
      Pop $4
      System::Call 'advapi32::GetTokenInformation(p r1, i 1, p r4, i 512, *i 0) i .r3'
      ${If} $3 <> 0
        System::Call '*$4(p .r2)'
        System::Call 'advapi32::EqualSid(p r0, p r2) i .r3'
        ${If} $3 <> 0
          StrCpy $R9 1
        ${EndIf}
      ${EndIf}
      System::Free $4
      System::Call 'kernel32::CloseHandle(p r1)'
    ${EndIf}
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend

!insertmacro QUENLOW_TRUSTED_SID_FUNCTION ""

; Accepts the directory open as HANDLE (READ_CONTROL) only when nobody but
; the trusted (IsTrustedSid) can change it: its owner (who may always
; change the access list) is trusted, and every allowing entry that applies
; to the directory itself (not INHERIT_ONLY) and grants any of MASK names a
; trusted SID. Denying entries are ignored, which can only refuse more.
;   Push HANDLE
;   Push MASK
;   Push PATH        ; for the message
;   Call CheckHandleTrust
;   Pop RESULT       ; "" when trusted, else the reason
Function CheckHandleTrust
  Exch $2 ; path
  Exch
  Exch $1 ; mask
  Exch 2
  Exch $0 ; handle
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  Push $9
  Push $R9
  StrCpy $9 ""
  ; GetSecurityInfo(SE_FILE_OBJECT, OWNER|DACL): pointers into one
  ; descriptor, freed with LocalFree.
  System::Call 'advapi32::GetSecurityInfo(p r0, i 1, i 5, *p .r4, p 0, *p .r5, p 0, *p .r3) i .r6'
  ${If} $6 <> 0
    StrCpy $9 "cannot read the owner and access list of $2: os error $6"
    Goto done
  ${EndIf}
  Push $4
  Call IsTrustedSid
  ${If} $R9 = 0
    StrCpy $9 "$2 belongs to someone other than SYSTEM or the Administrators: remove it or give it to the Administrators first"
    Goto free
  ${EndIf}
  ${If} $5 = 0
    StrCpy $9 "$2 has no access list: everyone may change it"
    Goto free
  ${EndIf}
  ; ACL: revision, padding, size, then the entry count (16 bits). An
  ; entry: type, flags, size, then (ACCESS_ALLOWED_ACE) the mask and the
  ; SID.
  System::Call '*$5(&i1, &i1, &i2, &i2 .r6)'
  StrCpy $7 0
  ${While} $7 < $6
    System::Call 'advapi32::GetAce(p r5, i r7, *p .r8) i .r4'
    ${If} $4 = 0
      StrCpy $9 "cannot read the access list of $2"
      ${Break}
    ${EndIf}
    System::Call '*$8(&i1 .r4, &i1 .R9, &i2, i .r8)'
    IntOp $R9 $R9 & 8 ; INHERIT_ONLY_ACE
    IntOp $8 $8 & $1
    ${If} $R9 = 0
    ${AndIf} $8 <> 0
    ${AndIf} $4 <> 1 ; ACCESS_DENIED_ACE_TYPE
      ${If} $4 <> 0 ; other than ACCESS_ALLOWED_ACE_TYPE: its SID is elsewhere
        StrCpy $9 "$2 has an access entry this installer cannot judge"
        ${Break}
      ${EndIf}
      System::Call 'advapi32::GetAce(p r5, i r7, *p .r8)'
      IntOp $8 $8 + 8
      Push $8
      Call IsTrustedSid
      ${If} $R9 = 0
        StrCpy $9 "$2 may be changed by users who are not administrators"
        ${Break}
      ${EndIf}
    ${EndIf}
    IntOp $7 $7 + 1
  ${EndWhile}
free:
  System::Call 'kernel32::LocalFree(p r3)'
done:
  StrCpy $0 $9
  Pop $R9
  Pop $9
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  ; The stack holds the caller's $0, $2, $1.
  Exch 2
  Pop $1
  Pop $2
  Exch $0
FunctionEnd

; Opens an existing directory as itself (a junction or link is refused)
; and checks it with CheckHandleTrust.
;   Push PATH
;   Push MASK
;   Call CheckDirectoryTrust
;   Pop RESULT       ; "" when trusted, else the reason
Function CheckDirectoryTrust
  Exch $1 ; mask
  Exch
  Exch $0 ; path
  Push $2
  Push $3
  Push $4
  Push $5
  System::Call 'kernel32::CreateFileW(w r0, i 0x20080, i 7, p 0, i 3, i ${QUENLOW_DIRECTORY_OPEN_FLAGS}, p 0) p .r2 ?e'
  Pop $5
  ${If} $2 = ${INVALID_HANDLE_VALUE}
    StrCpy $0 "cannot open $0: os error $5"
    Goto done
  ${EndIf}
  System::Call 'kernel32::GetFileAttributesW(w r0) i .r3'
  IntOp $3 $3 & 0x410 ; FILE_ATTRIBUTE_DIRECTORY|FILE_ATTRIBUTE_REPARSE_POINT
  ${If} $3 <> 0x10
    StrCpy $0 "$0 must be a non-reparse local directory"
  ${Else}
    Push $2
    Push $1
    Push $0
    Call CheckHandleTrust
    Pop $0
  ${EndIf}
  System::Call 'kernel32::CloseHandle(p r2)'
done:
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  ; The stack holds the caller's $0, $1.
  Exch
  Pop $1
  Exch $0
FunctionEnd

; Checks every existing parent of PATH up to its drive's root with
; QUENLOW_REPLACE_RIGHTS: a parent that users may change lets them rename
; the directory (with a planted program in its place) after the check.
;   Push PATH
;   Call CheckParentsTrust
;   Pop RESULT       ; "" when trusted, else the reason
Function CheckParentsTrust
  Exch $0
  Push $1
  Push $2
  StrCpy $1 ""
  ${GetParent} $0 $0
  ${DoWhile} $0 != ""
    StrCpy $2 $0
    StrLen $1 $0
    ${If} $1 = 2 ; "C:" names the current directory of C:, not its root
      StrCpy $2 "$0\"
    ${EndIf}
    StrCpy $1 ""
    ${If} ${FileExists} "$2\*.*"
      Push $2
      Push ${QUENLOW_REPLACE_RIGHTS}
      Call CheckDirectoryTrust
      Pop $1
      ${If} $1 != ""
        ${Break}
      ${EndIf}
    ${EndIf}
    ${GetParent} $0 $0
  ${Loop}
  StrCpy $0 $1
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Creates the missing parents of PATH, from the top, each with the
; protected descriptor SDDL (ProtectDirectory).
;   Push PATH
;   Push SDDL
;   Call CreateParents
;   Pop RESULT       ; "" on success, else the error text
Function CreateParents
  Exch $1 ; SDDL
  Exch
  Exch $0 ; path
  Push $2
  Push $3
  StrCpy $3 0
  ${GetParent} $0 $0
  ${DoWhile} $0 != ""
    StrLen $2 $0
    ${IfThen} $2 = 2 ${|} ${Break} ${|}
    ${If} ${FileExists} "$0\*.*"
      ${Break}
    ${EndIf}
    Push $0
    IntOp $3 $3 + 1
    ${GetParent} $0 $0
  ${Loop}
  StrCpy $0 ""
  ${DoWhile} $3 > 0
    Pop $2
    IntOp $3 $3 - 1
    ${If} $0 == ""
      Push $2
      Push $1
      Call ProtectDirectory
      Pop $0
    ${EndIf}
  ${Loop}
  Pop $3
  Pop $2
  ; The stack holds the caller's $0, $1.
  Exch
  Pop $1
  Exch $0
FunctionEnd

Function ProtectDirectory
  Exch $1 ; SDDL
  Exch
  Exch $0 ; path
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  Push $9
  StrCpy $9 ""

  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w r1, i 1, *p .r2, p 0) i .r3 ?e'
  Pop $4
  ${If} $3 = 0
    StrCpy $9 "cannot build the security descriptor for $0: os error $4"
    Goto done
  ${EndIf}

  ; Created with the descriptor in one step: nobody can put a file into it
  ; before it is protected. SECURITY_ATTRIBUTES on x64: length, padding,
  ; descriptor pointer, inherit flag, padding.
  System::Call '*(i 24, i 0, p r2, i 0, i 0) p .r3'
  System::Call 'kernel32::CreateDirectoryW(w r0, p r3) i .r4 ?e'
  Pop $5
  System::Free $3
  ${If} $4 = 0
  ${AndIf} $5 <> ${ERROR_ALREADY_EXISTS}
    StrCpy $9 "cannot create $0: os error $5"
    Goto free_descriptor
  ${EndIf}
  StrCpy $1 0
  ${If} $4 = 0
    StrCpy $1 1 ; it existed already
  ${EndIf}

  System::Call 'kernel32::CreateFileW(w r0, i ${QUENLOW_DIRECTORY_ACCESS}, i 7, p 0, i 3, i ${QUENLOW_DIRECTORY_OPEN_FLAGS}, p 0) p .r3 ?e'
  Pop $5
  ${If} $3 = ${INVALID_HANDLE_VALUE}
    StrCpy $9 "cannot open $0: os error $5"
    Goto free_descriptor
  ${EndIf}

  ; BY_HANDLE_FILE_INFORMATION: 13 DWORDs, the attributes first.
  System::Call '*(i, i, i, i, i, i, i, i, i, i, i, i, i) p .r6'
  System::Call 'kernel32::GetFileInformationByHandle(p r3, p r6) i .r4 ?e'
  Pop $5
  System::Call '*$6(i .r7)'
  System::Free $6
  ${If} $4 = 0
    StrCpy $9 "cannot read the attributes of $0: os error $5"
    Goto close_handle
  ${EndIf}
  IntOp $4 $7 & 0x410 ; FILE_ATTRIBUTE_DIRECTORY|FILE_ATTRIBUTE_REPARSE_POINT
  ${If} $4 <> 0x10
    StrCpy $9 "$0 must be a non-reparse local directory"
    Goto close_handle
  ${EndIf}
  ${If} $1 = 1
    Push $3
    Push ${QUENLOW_WRITE_RIGHTS}
    Push $0
    Call CheckHandleTrust
    Pop $9
    ${If} $9 != ""
      Goto close_handle
    ${EndIf}
  ${EndIf}

  System::Call 'advapi32::GetSecurityDescriptorOwner(p r2, *p .r6, *i .r7) i .r4 ?e'
  Pop $5
  ${If} $4 = 0
    StrCpy $9 "cannot read the owner for $0: os error $5"
    Goto close_handle
  ${EndIf}
  System::Call 'advapi32::GetSecurityDescriptorDacl(p r2, *i .r7, *p .r8, *i .r5) i .r4 ?e'
  Pop $5
  ${If} $4 = 0
  ${OrIf} $7 = 0
  ${OrIf} $8 = 0
    ; A missing or null DACL would mean access for everyone.
    StrCpy $9 "cannot read the access list for $0: os error $5"
    Goto close_handle
  ${EndIf}
  System::Call 'advapi32::SetSecurityInfo(p r3, i 1, i ${QUENLOW_SECURITY_SET}, p r6, p 0, p r8, p 0) i .r4'
  ${If} $4 <> 0
    StrCpy $9 "cannot protect $0: os error $4"
  ${EndIf}

close_handle:
  System::Call 'kernel32::CloseHandle(p r3)'
free_descriptor:
  System::Call 'kernel32::LocalFree(p r2)'
done:
  StrCpy $0 $9
  Pop $9
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  ; The stack holds the caller's $0, $1.
  Exch
  Pop $1
  Exch $0
FunctionEnd
