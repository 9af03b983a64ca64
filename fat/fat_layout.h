// The on-disk layout of a FAT volume, named after the published layout: the boot sector and
// its BIOS parameter block, the FSInfo sector, directory entries and long-name slots. Offsets
// are byte offsets inside their sector or entry, read and written with common/le.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::fat {

// Boot sector and BIOS parameter block.
inline constexpr size_t BS_jmpBoot = 0;
inline constexpr size_t BS_OEMName = 3;
inline constexpr size_t BPB_BytsPerSec = 11;
inline constexpr size_t BPB_SecPerClus = 13;
inline constexpr size_t BPB_RsvdSecCnt = 14;
inline constexpr size_t BPB_NumFATs = 16;
inline constexpr size_t BPB_RootEntCnt = 17;
inline constexpr size_t BPB_TotSec16 = 19;
inline constexpr size_t BPB_Media = 21;
inline constexpr size_t BPB_FATSz16 = 22;
inline constexpr size_t BPB_SecPerTrk = 24;
inline constexpr size_t BPB_NumHeads = 26;
inline constexpr size_t BPB_HiddSec = 28;
inline constexpr size_t BPB_TotSec32 = 32;
inline constexpr size_t BS_DrvNum = 36;
inline constexpr size_t BS_BootSig = 38;
inline constexpr size_t BS_FilSysType = 54;
inline constexpr size_t BPB_FATSz32 = 36;
inline constexpr size_t BPB_RootClus = 44;
inline constexpr size_t BPB_FSInfo = 48;
inline constexpr size_t BPB_BkBootSec = 50;
inline constexpr size_t BS32_DrvNum = 64;
inline constexpr size_t BS32_BootSig = 66;
inline constexpr size_t BS32_FilSysType = 82;
inline constexpr size_t BS_Signature = 510;
// FSInfo sector.
inline constexpr size_t FSI_LeadSig = 0;
inline constexpr size_t FSI_StrucSig = 484;
inline constexpr size_t FSI_Free_Count = 488;
inline constexpr size_t FSI_Nxt_Free = 492;
inline constexpr size_t FSI_TrailSig = 508;
inline constexpr uint32_t kFsiLeadSig = 0x41615252;
inline constexpr uint32_t kFsiStrucSig = 0x61417272;
// Directory entry and long-name slot.
inline constexpr size_t DIR_Name = 0;
inline constexpr size_t DIR_Attr = 11;
inline constexpr size_t DIR_FstClusHI = 20;
inline constexpr size_t DIR_FstClusLO = 26;
inline constexpr size_t DIR_FileSize = 28;
inline constexpr size_t LDIR_Ord = 0;
inline constexpr size_t LDIR_Name1 = 1;
inline constexpr size_t LDIR_Attr = 11;
inline constexpr size_t LDIR_Chksum = 13;
inline constexpr size_t LDIR_Name2 = 14;
inline constexpr size_t LDIR_Name3 = 28;
inline constexpr size_t kDirEntrySize = 32;
inline constexpr uint8_t kAttrDirectory = 0x10;
inline constexpr uint8_t kAttrVolumeId = 0x08;
inline constexpr uint8_t kAttrLongName = 0x0F;
inline constexpr uint8_t kLastLongEntry = 0x40;
inline constexpr uint8_t kDeleted = 0xE5;
inline constexpr size_t kLfnChars = 13;      // UCS-2 characters per long-name slot
inline constexpr size_t kMaxLongChars = 255;
inline constexpr size_t kMaxComponent = 511;  // bytes of one path component

// Cluster counts below kFat12Max are FAT12, below kFat16Max FAT16, the rest FAT32.
inline constexpr uint32_t kFat12Max = 4085;
inline constexpr uint32_t kFat16Max = 65525;

}  // namespace kiv::fat
