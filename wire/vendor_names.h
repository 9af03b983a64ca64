// Vendor-command, library-setting and register names, in the order the loader reads them.
// The order is part of the file format: keep it.
#pragma once

// X(name)
#define TRAVOX_COMMANDS(X) \
  X(GetFWVersion) \
  X(GetFDBCount) \
  X(GetFDBContext) \
  X(FDBGetObject) \
  X(FDBGetObjectTMB) \
  X(FDBGetObjectAVI) \
  X(FDBPollingDataReady) \
  X(FDBGetClusterSize) \
  X(FDBGetProductInf) \
  X(GetFATCount) \
  X(GetFATObject) \
  X(FATGetObject) \
  X(FAT_Capture_DSC) \
  X(GetQTable) \
  X(BulkUpload) \
  X(BulkDnload) \
  X(BulkUploadPreSetReg) \
  X(BulkUploadRestoreReg) \
  X(ISP_Dnload) \
  X(FDBCaptureObject) \
  X(FDBGetCardInf) \
  X(BulkUploadFlash) \
  X(BulkDnloadFlash) \
  X(FAT_DeleteAll_DSC) \
  X(CheckCardExist) \
  X(Check_FW_Idle) \
  X(FDBDeleteObject) \
  X(CheckSDRAMExist) \
  X(CheckNFExist) \
  X(BadPixel_Dnload) \
  X(GetSensorSizeInf) \
  X(SyncDataTime) \
  X(GetFWVersionCustomer) \
  X(GetAPVersion) \
  X(GetUploadPageStatus) \
  X(ChangeStorageType) \
  X(ChangeCameraMode) \
  X(GetFWVersionL1L2) \
  X(GetFWVersionAEAWB) \
  X(EEPROM_Upload) \
  X(EEPROM_Dnload) \
  X(FDBGetPartialTMB) \
  X(FDBClipObject) \
  X(ResChangeDirectory) \
  X(ResDeleteFile) \
  X(ResGetSpecifiedPath) \
  X(ResItemCount) \
  X(ResCreateDirectory) \
  X(ResCreateAndWriteFile) \
  X(ResTranferInfoToPC) \
  X(ResUploadToPC) \
  X(ResUploadFirmwareToPC) \
  X(ResWriteFile) \
  X(ResCloseFile) \
  X(GetNandFwSize) \
  X(GetFreeVfsSpace) \
  X(WriteFileBuffer2Dram) \
  X(GetFileInfoBulkPackCount) \
  X(DeleteResourceDirectory) \
  X(DskImgCrt) \
  X(DskImgDown) \
  X(DskImgUpload) \
  X(GetStatusMkDir) \
  X(KIV_BulkIn) \
  X(KIV_BulkOut) \
  X(ISPVersionInfoGet) \
  X(DiskCamSysInfo_Dnload) \
  X(DiskCamAETable_Dnload) \
  X(GetDirectoryCount) \
  X(GetDirectoryContext) \
  X(GetNowDirectory) \
  X(SetDirectory) \
  X(GetFW_LibraryNumber) \
  X(GetFW_LibraryName) \
  X(GetFW_LibraryVersion) \
  X(NorTypeSelect) \
  X(NorISPDo) \
  X(NorChipIDTest) \
  X(NorChipErase) \
  X(NorSectorErase) \
  X(NorByteProgram) \
  X(PowerOff) \
  X(GetStatusChangeDir) \
  X(CustomMode) \
  X(CustomMethod) \
  X(CustomGpioId) \
  X(CustomStatusSet) \
  X(StorageTypeSelect) \
  X(NandDetect) \
  X(NandRsvAllocate) \
  X(NandRsvAFormat) \
  X(NandRsvBFormat) \
  X(NandLogicalFormat) \
  X(NandPhysicalFormat) \
  X(NandTotalErase) \
  X(NandFWProgram) \
  X(NandFWProgram_0) \
  X(CodeSizeSet) \
  X(CpuReset) \
  X(BootMethod) \
  X(DramAddrGet) \
  X(CodeBufSizeGet) \
  X(NorFWRead) \
  X(NandFWRead) \
  X(NandFWRead_0) \
  X(NandRsvaItemGet) \
  X(NandRsvaHeaderGet) \
  X(NandBlockInfoGet) \
  X(NandInfoItemGet) \
  X(NandInfoHeaderGet) \
  X(SetSpecialData) \
  X(KIVDnloadRunISP) \
  X(RAWCWrite) \
  X(RAWCWrite_0) \
  X(RAWCRead) \
  X(RAWCRead_0) \
  X(NandRsvaHeaderSet) \
  X(KIV_Start) \
  X(KIV_Complete) \
  X(GetStatusExistFile) \
  X(NandRsvAMount) \
  X(NandRsvBMount) \
  X(NandRsvAUnMount) \
  X(NandRsvBUnMount) \
  X(NandCstmMount) \
  X(NandCstmUnmount)

// X(name, bits, default)
#define TRAVOX_REGISTERS(X) \
  X(reg_CamMode, 16, 255) \
  X(CamMode_Idle, 16, 255) \
  X(CamMode_Preview, 16, 255) \
  X(CamMode_DSC, 16, 255) \
  X(CamMode_VideoClip, 16, 255) \
  X(CamMode_Playback, 16, 255) \
  X(CamMode_Upload, 16, 255) \
  X(reg_PbSrc, 16, 255) \
  X(DramUsb, 16, 255) \
  X(reg_AutoPbSize, 16, 255) \
  X(AutoPbSize_None, 16, 255) \
  X(AutoPbSize_Auto, 16, 255) \
  X(reg_DramType, 16, 255) \
  X(Sdram_1M16x1, 16, 255) \
  X(Sdram_1M16x2, 16, 255) \
  X(Sdram_4M16b2, 16, 255) \
  X(Sdram_4M16b4, 16, 255) \
  X(Sdram_8M16b4, 16, 255) \
  X(Sdram_16M16b4, 16, 255) \
  X(Sdram_32M16b4, 16, 255) \
  X(DDRSdram_8M16b4, 16, 255) \
  X(DDRSdram_16M16b4, 16, 255) \
  X(DDRSdram_32M16b4, 16, 255) \
  X(Sdram_Mask, 8, 255) \
  X(EDOdram_256Kx16, 16, 255) \
  X(Sdram_4M16b4_FATaddress, 32, 255) \
  X(Sdram_8M16b4_FATaddress, 32, 255) \
  X(Sdram_DSC_Flag, 16, 255) \
  X(Sdram_VideoClip_Flag, 16, 255) \
  X(Sdram_Wave_Flag, 16, 255) \
  X(Sdram_ExtVideoClip_Flag, 16, 255) \
  X(Sdram_ExtDSC_Flag, 16, 255) \
  X(reg_ImageType, 16, 255) \
  X(RawData10bit, 16, 255) \
  X(RawData8bit, 16, 255) \
  X(YUV422Ncomp, 16, 255) \
  X(YUV422Comp, 16, 255) \
  X(YUV420Ncomp, 16, 255) \
  X(YUV420Comp, 16, 255) \
  X(YUV420NcompUV, 16, 255) \
  X(YUV420CompUV, 16, 255) \
  X(reg_SdramSizeL, 16, 255) \
  X(reg_SdramSizeM, 16, 255) \
  X(reg_SdramSizeH, 16, 255) \
  X(reg_VlcAddressL, 16, 255) \
  X(reg_VlcAddressM, 16, 255) \
  X(reg_VlcAddressH, 16, 255) \
  X(reg_VlcAddressH1, 16, 255) \
  X(reg_MemWidthL, 16, 255) \
  X(reg_MemWidthH, 16, 255) \
  X(reg_MemHeightL, 16, 255) \
  X(reg_MemHeightH, 16, 255) \
  X(reg_Trigger, 16, 255) \
  X(TrigDramFifo, 16, 255) \
  X(reg_Control_Status, 16, 255) \
  X(DramBusy, 16, 255) \
  X(CapDone, 16, 255) \
  X(ClipDone, 16, 255) \
  X(UploadDone, 16, 255) \
  X(DnldDone, 16, 255) \
  X(CompDone, 16, 255) \
  X(DecoDone, 16, 255) \
  X(reg_JFIF, 16, 255) \
  X(reg_CompSizeL, 16, 255) \
  X(reg_CompSizeM, 16, 255) \
  X(reg_CompSizeH, 16, 255) \
  X(reg_I2C_wIndex, 16, 255) \
  X(reg_I2C_wValue, 16, 255) \
  X(reg_I2C_rValue, 16, 255) \
  X(reg_I2C_rStatus, 16, 255) \
  X(reg_I2C_rPrefitch, 16, 255) \
  X(I2C_Prefitch, 16, 255) \
  X(reg_H_Subsample, 16, 255) \
  X(H_Subsample_1X, 16, 255) \
  X(H_Subsample_2X, 16, 255) \
  X(H_Subsample_4X, 16, 255) \
  X(H_Subsample_8X, 16, 255) \
  X(reg_V_Subsample, 16, 255) \
  X(V_Subsample_1X, 16, 255) \
  X(V_Subsample_2X, 16, 255) \
  X(V_Subsample_4X, 16, 255) \
  X(V_Subsample_8X, 16, 255) \
  X(reg_Thumbnail, 16, 255) \
  X(reg_TMBAddressL, 16, 255) \
  X(reg_TMBAddressM, 16, 255) \
  X(reg_TMBAddressH, 16, 255) \
  X(reg_DRAMdataL, 16, 255) \
  X(reg_DRAMdataH, 16, 255) \
  X(reg_DRAMaddrL, 16, 255) \
  X(reg_DRAMaddrM, 16, 255) \
  X(reg_DRAMaddrH, 16, 255) \
  X(reg_InitDRAM, 16, 255) \
  X(Prefetch, 16, 255) \
  X(CLRmem, 16, 255) \
  X(INITsdram, 16, 255) \
  X(reg_FillDRAM, 16, 255) \
  X(reg_FillSizeL, 16, 255) \
  X(reg_FillSizeM, 16, 255) \
  X(reg_FillSizeH, 16, 255) \
  X(reg_ClrSizeL, 16, 255) \
  X(reg_ClrSizeM, 16, 255) \
  X(reg_ClrSizeH, 16, 255) \
  X(reg_ClrDataL, 16, 255) \
  X(reg_ClrDataH, 16, 255) \
  X(reg_FrameBufferA_AddressL, 16, 65535) \
  X(reg_FrameBufferA_AddressM, 16, 255) \
  X(reg_FrameBufferA_AddressH, 16, 255) \
  X(reg_FrameBufferA_AddressH1, 16, 255) \
  X(reg_FB_A_WidthL, 16, 255) \
  X(reg_FB_A_WidthH, 16, 255) \
  X(reg_FB_A_HeightL, 16, 255) \
  X(reg_FB_A_HeightH, 16, 255) \
  X(reg_FrameBufferB_AddressL, 16, 65535) \
  X(reg_FrameBufferB_AddressM, 16, 255) \
  X(reg_FrameBufferB_AddressH, 16, 255) \
  X(reg_FrameBufferB_AddressH1, 16, 255) \
  X(reg_FB_B_WidthL, 16, 255) \
  X(reg_FB_B_WidthH, 16, 255) \
  X(reg_FB_B_HeightL, 16, 255) \
  X(reg_FB_B_HeightH, 16, 255) \
  X(reg_RawFrameBuffer_AddressL, 16, 65535) \
  X(reg_RawFrameBuffer_AddressM, 16, 255) \
  X(reg_RawFrameBuffer_AddressH, 16, 255) \
  X(reg_RawFrameBuffer_AddressH1, 16, 255) \
  X(reg_RawFB_WidthL, 16, 255) \
  X(reg_RawFB_WidthH, 16, 255) \
  X(reg_RawFB_HeightL, 16, 255) \
  X(reg_RawFB_HeightH, 16, 255) \
  X(reg_RawFB_HoffsetL, 16, 255) \
  X(reg_RawFB_HoffsetH, 16, 255) \
  X(reg_BadPixel_PgBP, 16, 255) \
  X(PgBP_Enable, 16, 255) \
  X(PgBP_Disable, 16, 255) \
  X(reg_BadPixelInXL, 16, 255) \
  X(reg_BadPixelInXH, 16, 255) \
  X(reg_BadPixelInYL, 16, 255) \
  X(reg_BadPixelInYH, 16, 255) \
  X(reg_BadPixelAddr, 16, 255) \
  X(reg_Subsample_HoffsetL, 16, 255) \
  X(reg_Subsample_HoffsetH, 16, 255) \
  X(reg_Subsample_VoffsetL, 16, 255) \
  X(reg_Subsample_VoffsetH, 16, 255)

// X(key): section "CAMERADLL", every default 255
#define TRAVOX_LIBRARY_SETTINGS(X) \
  X(IC_ID) \
  X(DEBUG_DATA) \
  X(BULK_UPLOAD_SIZE) \
  X(BULK_UPLOAD_SEG_SIZE) \
  X(BULK_ISP_SIZE) \
  X(OverwriteExistFile) \
  X(BulkTimeOut) \
  X(BULK_UPLOAD_FDB_Delay) \
  X(BULK_UPLOAD_FDB_Retry) \
  X(Rawdata10Format) \
  X(CutLargeRawdataToVGA) \
  X(Bulk_CreateFile_OVERLAPPED_Flag) \
  X(FirstRunToCheckBulkStatus) \
  X(BULK_FLASH_SIZE)
