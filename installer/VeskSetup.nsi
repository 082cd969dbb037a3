; VeskSetup.exe: puts VeskLauncher.exe into a folder of the player's choosing, with shortcuts and
; an "Apps & features" entry, for this user only (no administrator rights). The launcher fetches
; the client on its first start, so the setup stays the launcher's size.
;
; Built by installer/build-setup.sh (the CMake target VeskSetup), which passes:
;   LAUNCHER   the VeskLauncher.exe to install      OUTFILE    the setup to write
;   ICON       the launcher's icon                  VERSION    the launcher's version, a.b.c.d
;   PUBLISHER  the publisher's name                 SIGN       tools/sign-windows.sh
; The installer and the uninstaller it writes are signed as makensis makes them: an installer
; signed afterwards would still carry an unsigned uninstaller inside.
;
; Silent: VeskSetup.exe /S [/D=C:\Games\Vesk]   (/D last, unquoted, even with spaces)
; Silent uninstall: VeskUninstall.exe /S [/ALL]   (/ALL: the game's settings and saves too)

; A 64-bit setup, as the launcher it carries is (and as Wine without its 32-bit part runs).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Vesk"
!define UNINSTALLER "VeskUninstall.exe"

; A signing that fails fails the build (= 0: the command's exit status).
!finalize '"${SIGN}" "%1"' = 0
!uninstfinalize '"${SIGN}" --as "its uninstaller (${UNINSTALLER})" "%1"' = 0

Name "Vesk"
OutFile "${OUTFILE}"
; A second run offers the folder of the first, whose client files it leaves as they are.
InstallDir "$LOCALAPPDATA\Vesk"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Vesk ${VERSION}"

VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=1042 "ProductName" "Vesk"
VIAddVersionKey /LANG=1042 "FileDescription" "Vesk 설치"
VIAddVersionKey /LANG=1042 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1042 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1042 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1042 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_COMPONENTS
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\VeskLauncher.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Vesk 런처 실행"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Korean"

; Whether the player can write into $INSTDIR: a file is made there and removed. Under Program
; Files, say, a user without administrator rights cannot, and the launcher could never update
; the client there. Sets $0 to 1 when writable. A folder made for the test alone is removed again.
Function CheckWritable
    StrCpy $0 0
    StrCpy $1 0
    ${IfNot} ${FileExists} "$INSTDIR\*.*"
        StrCpy $1 1
    ${EndIf}
    ClearErrors
    CreateDirectory "$INSTDIR"
    ${IfNot} ${Errors}
        ClearErrors
        FileOpen $2 "$INSTDIR\.vesk_setup_write_test" w
        ${IfNot} ${Errors}
            FileClose $2
            Delete "$INSTDIR\.vesk_setup_write_test"
            StrCpy $0 1
        ${EndIf}
    ${EndIf}
    ${If} $1 == 1
        RMDir "$INSTDIR"
    ${EndIf}
FunctionEnd

!define NOT_WRITABLE_MESSAGE "이 폴더에는 파일을 쓸 수 없습니다:$\r$\n$INSTDIR$\r$\n$\r$\n런처가 게임을 받고 업데이트하려면 쓸 수 있는 폴더여야 합니다. 다른 폴더를 골라 주세요(Program Files 아래는 관리자 권한이 필요합니다)."

Function DirectoryLeave
    Call CheckWritable
    ${If} $0 != 1
        MessageBox MB_OK|MB_ICONSTOP "${NOT_WRITABLE_MESSAGE}"
        Abort
    ${EndIf}
FunctionEnd

Section "Vesk 런처" SecLauncher
    SectionIn RO
    ; A silent install has no folder page: the same check, and exit code 2 when it fails.
    Call CheckWritable
    ${If} $0 != 1
        MessageBox MB_OK|MB_ICONSTOP "${NOT_WRITABLE_MESSAGE}" /SD IDOK
        SetErrorLevel 2
        Quit
    ${EndIf}

    ; Only the launcher: the client files of an earlier install stay as they are.
    SetOutPath "$INSTDIR"
    File "/oname=VeskLauncher.exe" "${LAUNCHER}"
    WriteUninstaller "$INSTDIR\${UNINSTALLER}"

    ; Started from the Start menu, the launcher updates the folder it lies in.
    CreateShortcut "$SMPROGRAMS\Vesk.lnk" "$INSTDIR\VeskLauncher.exe" "" "$INSTDIR\VeskLauncher.exe" 0

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Vesk"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\VeskLauncher.exe,0"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ; What the setup put there, in KB: the client comes later and changes with each update.
    ${GetSize} "$INSTDIR" "/M=Vesk*.exe /S=0K /G=0" $0 $1 $2
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "바탕 화면 바로 가기" SecDesktop
    SetOutPath "$INSTDIR"
    CreateShortcut "$DESKTOP\Vesk.lnk" "$INSTDIR\VeskLauncher.exe" "" "$INSTDIR\VeskLauncher.exe" 0
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
    !insertmacro MUI_DESCRIPTION_TEXT ${SecLauncher} "게임을 받고 업데이트하고 실행하는 Vesk 런처와 시작 메뉴 바로 가기. 게임은 런처를 처음 켤 때 받습니다."
    !insertmacro MUI_DESCRIPTION_TEXT ${SecDesktop} "바탕 화면에 Vesk 바로 가기를 만듭니다."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; " --all" when the player asks for the game's settings and saves to go too.
Var UninstallAll

; Off unless ticked, or /ALL in silent mode: a player's saves are not lightly thrown away.
Section /o "un.게임 설정과 저장 파일도 지우기" SecUnAll
    StrCpy $UninstallAll " --all"
SectionEnd

; The launcher first takes back what it put into the folder (the client files it fetched, its
; state, its pieces) and keeps the player's own files; then what the setup put there goes.
Section "un.Vesk 런처" SecUnLauncher
    SectionIn RO
    ${If} ${FileExists} "$INSTDIR\VeskLauncher.exe"
        DetailPrint "런처가 받은 게임 파일을 지웁니다"
        ClearErrors
        ExecWait '"$INSTDIR\VeskLauncher.exe" --uninstall$UninstallAll' $0
        ; A launcher still running in the folder, or a file another program holds: nothing of
        ; the setup's goes either, so that the uninstall can simply be run again.
        ${If} ${Errors}
        ${OrIf} $0 != 0
            MessageBox MB_OK|MB_ICONEXCLAMATION "게임 파일을 모두 지우지 못했습니다. Vesk 런처와 게임을 닫고 다시 제거하세요." /SD IDOK
            SetErrorLevel 1
            Abort
        ${EndIf}
    ${EndIf}
    Delete "$INSTDIR\VeskLauncher.exe"
    Delete "$SMPROGRAMS\Vesk.lnk"
    Delete "$DESKTOP\Vesk.lnk"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    ; This runs in a copy of the uninstaller in the temporary folder, which the original started
    ; as it ended; the original's file can still be held a moment longer (a busy machine, a
    ; scanner), so its removal is tried again for up to ten seconds.
    StrCpy $1 0
    ${DoWhile} ${FileExists} "$INSTDIR\${UNINSTALLER}"
        Delete "$INSTDIR\${UNINSTALLER}"
        ${If} ${FileExists} "$INSTDIR\${UNINSTALLER}"
            IntOp $1 $1 + 1
            ${If} $1 > 20
                ${ExitDo}
            ${EndIf}
            Sleep 500
        ${EndIf}
    ${Loop}
    ; Only when nothing else is left in it.
    RMDir "$INSTDIR"
SectionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
    !insertmacro MUI_DESCRIPTION_TEXT ${SecUnLauncher} "Vesk 런처, 바로 가기와 런처가 받은 게임 파일. 직접 넣은 파일은 남습니다."
    !insertmacro MUI_DESCRIPTION_TEXT ${SecUnAll} "게임이 처음에만 받는 설정과 저장 파일도 지웁니다."
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END

Function un.onInit
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/ALL" $R1
    ${IfNot} ${Errors}
        !insertmacro SelectSection ${SecUnAll}
    ${EndIf}
FunctionEnd
