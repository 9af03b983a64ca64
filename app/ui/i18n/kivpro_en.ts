<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>AboutBox</name>
    <message>
        <source>About KivPro</source>
        <translation>About KivPro</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>AdvancedPage</name>
    <message>
        <source>No unit</source>
        <translation>No unit</translation>
    </message>
    <message>
        <source>The reserved area of the unit named above; right-click for its commands</source>
        <translation>The reserved area of the unit named above; right-click for its commands</translation>
    </message>
    <message>
        <source>Reserved area of the device</source>
        <translation>Reserved area of the device</translation>
    </message>
    <message>
        <source>KIV</source>
        <translation>KIV</translation>
    </message>
    <message>
        <source>Working Folder:</source>
        <translation>Working Folder:</translation>
    </message>
    <message>
        <source>The working folder as the device will see it; right-click for its commands, drop files here to add them</source>
        <translation>The working folder as the device will see it; right-click for its commands, drop files here to add them</translation>
    </message>
    <message>
        <source>Working folder</source>
        <translation>Working folder</translation>
    </message>
    <message>
        <source>Sure to Delete %1?</source>
        <translation>Sure to Delete %1?</translation>
    </message>
    <message>
        <source>Waiting for Creating RSV Image ...</source>
        <translation>Waiting for Creating RSV Image ...</translation>
    </message>
    <message>
        <source>Waiting for creating Card ISP ...</source>
        <translation>Waiting for creating Card ISP ...</translation>
    </message>
    <message>
        <source>Working Folder Set:</source>
        <translation>Working Folder Set:</translation>
    </message>
    <message>
        <source>Delete %1 on %2?</source>
        <translation>Delete %1 on %2?</translation>
    </message>
    <message>
        <source>Unit %1</source>
        <translation>Unit %1</translation>
    </message>
    <message>
        <source>Unit %1 (No. %2)</source>
        <translation>Unit %1 (No. %2)</translation>
    </message>
</context>
<context>
    <name>BasicPage</name>
    <message>
        <source>Option</source>
        <translation>Option</translation>
    </message>
    <message>
        <source>Program All</source>
        <translation>Program All</translation>
    </message>
    <message>
        <source>F/W + Partial RSV</source>
        <translation>F/W + Partial RSV</translation>
    </message>
    <message>
        <source>F/W Only</source>
        <translation>F/W Only</translation>
    </message>
    <message>
        <source>RSV Only</source>
        <translation>RSV Only</translation>
    </message>
    <message>
        <source>Erase and program everything: the firmware and both reserved-area drives A and B</source>
        <translation>Erase and program everything: the firmware and both reserved-area drives A and B</translation>
    </message>
    <message>
        <source>Program the firmware and only the files selected on the Advanced page</source>
        <translation>Program the firmware and only the files selected on the Advanced page</translation>
    </message>
    <message>
        <source>Program the firmware only; the reserved area is left as it is</source>
        <translation>Program the firmware only; the reserved area is left as it is</translation>
    </message>
    <message>
        <source>Program the reserved-area drives A and B only; the firmware is left as it is</source>
        <translation>Program the reserved-area drives A and B only; the firmware is left as it is</translation>
    </message>
    <message>
        <source>Programming mode: %1</source>
        <translation>Programming mode: %1</translation>
    </message>
    <message>
        <source>Read Verify</source>
        <translation>Read Verify</translation>
    </message>
    <message>
        <source>Read every programmed file back and compare it</source>
        <translation>Read every programmed file back and compare it</translation>
    </message>
    <message>
        <source>Fast verify</source>
        <translation>Fast verify</translation>
    </message>
    <message>
        <source>Program All: read drives A and B back whole and compare every file on the PC</source>
        <translation>Program All: read drives A and B back whole and compare every file on the PC</translation>
    </message>
    <message>
        <source>Disk Img mode</source>
        <translation>Disk Img mode</translation>
    </message>
    <message>
        <source>Program drives A and B from the disk images AIMG and BIMG of the working folder (Program All only)</source>
        <translation>Program drives A and B from the disk images AIMG and BIMG of the working folder (Program All only)</translation>
    </message>
    <message>
        <source>Disk image mode</source>
        <translation>Disk image mode</translation>
    </message>
    <message>
        <source>The player&apos;s platform: chooses the ISP file the run uses (fixed during a run)</source>
        <translation>The player&apos;s platform: chooses the ISP file the run uses (fixed during a run)</translation>
    </message>
    <message>
        <source>Platform</source>
        <translation>Platform</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>&amp;Platform</source>
        <translation>&amp;Platform</translation>
    </message>
    <message>
        <source>Working folder</source>
        <translation>Working folder</translation>
    </message>
    <message>
        <source>Firmware file</source>
        <translation>Firmware file</translation>
    </message>
    <message>
        <source>&amp;Browse...</source>
        <translation>&amp;Browse...</translation>
    </message>
    <message>
        <source>Choose the working folder: its folders A and B and the firmware file</source>
        <translation>Choose the working folder: its folders A and B and the firmware file</translation>
    </message>
    <message>
        <source>Choose the working folder</source>
        <translation>Choose the working folder</translation>
    </message>
    <message>
        <source>B&amp;rowse...</source>
        <translation>B&amp;rowse...</translation>
    </message>
    <message>
        <source>Choose the firmware file</source>
        <translation>Choose the firmware file</translation>
    </message>
    <message>
        <source>Working Folder:</source>
        <translation>Working Folder:</translation>
    </message>
    <message>
        <source>Firmware:</source>
        <translation>Firmware:</translation>
    </message>
    <message>
        <source>ISP</source>
        <translation>ISP</translation>
    </message>
    <message>
        <source>Program every attached device at once with the chosen mode</source>
        <translation>Program every attached device at once with the chosen mode</translation>
    </message>
    <message>
        <source>ISP: program all devices</source>
        <translation>ISP: program all devices</translation>
    </message>
    <message>
        <source>Dev Detect Begin</source>
        <translation>Dev Detect Begin</translation>
    </message>
    <message>
        <source>Begin numbering devices in the order they are plugged in; press again to end and save the numbers</source>
        <translation>Begin numbering devices in the order they are plugged in; press again to end and save the numbers</translation>
    </message>
    <message>
        <source>Device detection</source>
        <translation>Device detection</translation>
    </message>
    <message>
        <source>Log Window</source>
        <translation>Log Window</translation>
    </message>
    <message>
        <source>Show the log window</source>
        <translation>Show the log window</translation>
    </message>
    <message>
        <source>KivPro</source>
        <translation>KivPro</translation>
    </message>
    <message>
        <source>Dev Detect End</source>
        <translation>Dev Detect End</translation>
    </message>
    <message>
        <source>Firmware File</source>
        <translation>Firmware File</translation>
    </message>
    <message>
        <source>Firmware files (*.bin);;All files (*)</source>
        <translation>Firmware files (*.bin);;All files (*)</translation>
    </message>
    <message>
        <source>Set File</source>
        <translation>Set File</translation>
    </message>
</context>
<context>
    <name>CardIspDialog</name>
    <message>
        <source>Card ISP</source>
        <translation>Card ISP</translation>
    </message>
    <message>
        <source>Mode</source>
        <translation>Mode</translation>
    </message>
    <message>
        <source>Program All</source>
        <translation>Program All</translation>
    </message>
    <message>
        <source>F/W + Partial RSV</source>
        <translation>F/W + Partial RSV</translation>
    </message>
    <message>
        <source>F/W Only</source>
        <translation>F/W Only</translation>
    </message>
    <message>
        <source>RSV All</source>
        <translation>RSV All</translation>
    </message>
    <message>
        <source>Partial RSV</source>
        <translation>Partial RSV</translation>
    </message>
    <message>
        <source>Burn files(*.brn);;All files(*.*)</source>
        <translation>Burn files(*.brn);;All files(*.*)</translation>
    </message>
    <message>
        <source>FileName:</source>
        <translation>FileName:</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>The folder of %1 does not exist.</source>
        <translation>The folder of %1 does not exist.</translation>
    </message>
</context>
<context>
    <name>Dialogs</name>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>FileReplaceDialog</name>
    <message>
        <source>File Replace</source>
        <translation>File Replace</translation>
    </message>
    <message>
        <source>&amp;Yes</source>
        <translation>&amp;Yes</translation>
    </message>
    <message>
        <source>&amp;No</source>
        <translation>&amp;No</translation>
    </message>
    <message>
        <source>Y&amp;es to All</source>
        <translation>Y&amp;es to All</translation>
    </message>
    <message>
        <source>N&amp;o to All</source>
        <translation>N&amp;o to All</translation>
    </message>
</context>
<context>
    <name>LogWindow</name>
    <message>
        <source>Log Window</source>
        <translation>Log Window</translation>
    </message>
    <message>
        <source>Log</source>
        <translation>Log</translation>
    </message>
    <message>
        <source>Clear Log</source>
        <translation>Clear Log</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>关于 KivPro(&amp;A)...</source>
        <translation>&amp;About KivPro...</translation>
    </message>
    <message>
        <source>KivPro</source>
        <translation>KivPro</translation>
    </message>
    <message>
        <source>&amp;Quit</source>
        <translation>&amp;Quit</translation>
    </message>
    <message>
        <source>Devices</source>
        <translation>Devices</translation>
    </message>
    <message>
        <source>Basic</source>
        <translation>Basic</translation>
    </message>
    <message>
        <source>Advanced</source>
        <translation>Advanced</translation>
    </message>
    <message>
        <source>A run is in progress. Stop it and quit?</source>
        <translation>A run is in progress. Stop it and quit?</translation>
    </message>
    <message>
        <source>Stopping...</source>
        <translation>Stopping...</translation>
    </message>
</context>
<context>
    <name>RsvInfoDialog</name>
    <message>
        <source>Rsv Info</source>
        <translation>Rsv Info</translation>
    </message>
    <message>
        <source>KB</source>
        <translation>KB</translation>
    </message>
    <message>
        <source>ASize:</source>
        <translation>ASize:</translation>
    </message>
    <message>
        <source>BSize:</source>
        <translation>BSize:</translation>
    </message>
    <message>
        <source>FwStart:</source>
        <translation>FwStart:</translation>
    </message>
    <message>
        <source>FwSize:</source>
        <translation>FwSize:</translation>
    </message>
    <message>
        <source>Rsv Size:</source>
        <translation>Rsv Size:</translation>
    </message>
    <message>
        <source>Nand Size:</source>
        <translation>Nand Size:</translation>
    </message>
    <message>
        <source>Set Size</source>
        <translation>Set Size</translation>
    </message>
</context>
<context>
    <name>SetFileDialog</name>
    <message>
        <source>Set File</source>
        <translation>Set File</translation>
    </message>
    <message>
        <source>Working Folder:</source>
        <translation>Working Folder:</translation>
    </message>
    <message>
        <source>Select File:</source>
        <translation>Select File:</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>SetImageSizeDialog</name>
    <message>
        <source>Set Image Size</source>
        <translation>Set Image Size</translation>
    </message>
    <message>
        <source>A Size:</source>
        <translation>A Size:</translation>
    </message>
    <message>
        <source>KB</source>
        <translation>KB</translation>
    </message>
    <message>
        <source>B Size:</source>
        <translation>B Size:</translation>
    </message>
    <message>
        <source>Blk size detect</source>
        <translation>Blk size detect</translation>
    </message>
    <message>
        <source>Enable detect</source>
        <translation>Enable detect</translation>
    </message>
    <message>
        <source>Detected block size:</source>
        <translation>Detected block size:</translation>
    </message>
    <message>
        <source>Detect blk size</source>
        <translation>Detect blk size</translation>
    </message>
    <message>
        <source>Save blk size</source>
        <translation>Save blk size</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Current block size: %1 KB</source>
        <translation>Current block size: %1 KB</translation>
    </message>
    <message>
        <source>Can&apos;t get the right block size!</source>
        <translation>Can&apos;t get the right block size!</translation>
    </message>
    <message>
        <source>Get Flash block size...</source>
        <translation>Get Flash block size...</translation>
    </message>
    <message>
        <source>Detected block size: %1 KB</source>
        <translation>Detected block size: %1 KB</translation>
    </message>
</context>
<context>
    <name>WaitBox</name>
    <message>
        <source>KIV</source>
        <translation>KIV</translation>
    </message>
</context>
</TS>
