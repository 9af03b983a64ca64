// Result codes of KivPro's job engine, device manager and settings reader.
#pragma once

#include <cstdint>
#include <string>

namespace kiv {

// Job and device codes.
enum KIV_RESULT : int32_t {
  KIV_SUCCESS = 0,
  KIV_NOT_DETECT_DEVICE = 1,
  KIV_WORK_FOLDER_NOT_EXIST = 2,
  KIV_FW_NOT_EXIST = 3,
  KIV_GET_RSV_HEADER_ERROR = 4,
  KIV_RSV_HEADER_PARSE_ERROR = 5,
  KIV_FW_PROGRAM_ERROR = 6,
  KIV_CHANGE_VFS_FOLDER_ERROR = 7,
  KIV_GET_FREE_VFS_SIZE_ERROR = 8,
  KIV_GET_VFS_FILE_SIZE_ERROR = 9,
  KIV_MALLOC_SIZE_ERROR = 10,
  KIV_OPEN_FILE_ERROR = 11,
  KIV_VFS_NOT_ENOUGH_FREE_SPACE_ERROR = 12,
  KIV_VFS_CREATE_FOLDER_ERROR = 13,
  KIV_VFS_CREATE_FILE_ERROR = 14,
  KIV_VFS_WRITE_FILE_ERROR = 15,
  KIV_VFS_CLSOE_FILE_ERROR = 16,
  KIV_GET_FILE_INFO_BLK_CNT_ERROR = 17,
  KIV_NO_FILE_GET_INFO_CNT_ERROR = 18,
  KIV_GET_FILE_INFO_ERROR = 19,
  KIV_HIERACY_FOLDER_ERROR = 20,
  KIV_GET_NAND_BLK_INFO_ERROR = 21,
  KIV_RES_SIZE_BIGGER_ERROR = 22,
  KIV_NAND_ERASE_ERROR = 23,
  KIV_NAND_RSV_ALLOC_ERROR = 24,
  KIV_VFS_FORMAT_ERROR = 25,
  KIV_VFS_MOUNT_ERROR = 26,
  KIV_PC_CREATE_FILE_ERROR = 27,
  KIV_PC_DEL_FOLDER_ERROR = 28,
  KIV_PC_CREATE_FOLDER_ERROR = 29,
  KIV_GET_FILE_INFO_PACK_ERROR = 30,
  KIV_READ_VERIFY_PATH_ERROR = 31,
  KIV_READ_DIFFERENT_ERROR = 32,
  KIV_SETTING_FILE_NOT_EXIST_ERROR = 33,
  KIV_READ_FW_ERROR = 34,
  KIV_CHECK_ISP_STATUS_ERROR = 35,
  KIV_NAND_RSV_UNMOUNT_ERROR = 36,
  KIV_RAW_DATA_ILLEGAL = 37,
  KIV_WORK_PATH_ILLEGAL = 38,
  KIV_FW_PATH_ILLEGAL = 39,
  KIV_ISP_PATH_ILLEGAL = 40,
  KIV_ERR_SET_WORK_FOLD = 41,
  KIV_WRITE_FILE_ERROR = 42,
  KIV_FW_SIZE_OVER_RANGE = 43,
  KIV_VFS_DEL_FILE_ERROR = 44,
  KIV_ERR_NAND_BLOCK_INFO_GET = 45,
  KIV_ERR_RSV_HEADER_GET = 46,
  KIV_ERR_NAND_HEADER_GET = 47,
  KIV_ERR_MUTEX = 48,
  KIV_ERR_CREATE_THREAD = 49,
  KIV_ERR_POINTER_NULL = 50,
  KIV_ERR_FILE_PATH = 51,
  KIV_ERR_GET_FILE_EXIST = 52,
  KIV_ERR_ISP_INFO_GET = 53,
  KIV_ERR_FW_BUSY = 54,
  KIV_ERR_UNDEFINED_DEVICE = 55,
  KIV_ERR_DNLOAD_IMG = 56,
  KIV_ERR_FAILED = 57,
  KIV_ERR_HLD_NULL = 58,
  KIV_ERR_CRT_CSTM_FLD = 59,
};

// Codes of the multi-device manager; also the type its constructors throw.
enum MB_ERR_CODE : int32_t {
  MB_ERR_NO_DEV_DETECTED = 60,
  MB_ERR_ANCSTR_ILLEGAL = 61,
  MB_ERR_THRD_MNG_ILLEGAL = 62,
  MB_ERR_PROGRESS_ILLEGAL = 63,
  MB_ERR_ISP_WRK_ILLEGAL = 64,
  MB_ERR_DEV_ILLEGAL = 65,
  MB_ERR_NO_SUITABLE_THRD = 66,
  MB_ERR_CREATE_THRD_FAILED = 67,
  MB_ERR_FAILED = 68,
};

inline constexpr int32_t kResultCodeCount = 69;

// The name of a code in 0..68, or nullptr: any other value has no name.
const char* ResultName(int32_t code);

// The name of a result code of libtravox ("TRAVOX_ERR_CONTROL" for 22), as the
// loaded library names it (Travox_ResultName), or nullptr for a value the library
// does not return.
const char* TravoxResultName(int32_t code);

// The result line of a device as the log shows it (each line ends in " \n").
// deviceNumber < 0 means the device could not be matched to a number ("Undefined").
std::string DeviceResultLine(int32_t code, int deviceNumber);

}  // namespace kiv
