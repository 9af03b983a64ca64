#include "app/settings/result_codes.h"

#include <cstring>

#include "travox.h"

namespace kiv {
namespace {

const char* const kNames[kResultCodeCount] = {
    "KIV_SUCCESS",
    "KIV_NOT_DETECT_DEVICE",
    "KIV_WORK_FOLDER_NOT_EXIST",
    "KIV_FW_NOT_EXIST",
    "KIV_GET_RSV_HEADER_ERROR",
    "KIV_RSV_HEADER_PARSE_ERROR",
    "KIV_FW_PROGRAM_ERROR",
    "KIV_CHANGE_VFS_FOLDER_ERROR",
    "KIV_GET_FREE_VFS_SIZE_ERROR",
    "KIV_GET_VFS_FILE_SIZE_ERROR",
    "KIV_MALLOC_SIZE_ERROR",
    "KIV_OPEN_FILE_ERROR",
    "KIV_VFS_NOT_ENOUGH_FREE_SPACE_ERROR",
    "KIV_VFS_CREATE_FOLDER_ERROR",
    "KIV_VFS_CREATE_FILE_ERROR",
    "KIV_VFS_WRITE_FILE_ERROR",
    "KIV_VFS_CLSOE_FILE_ERROR",
    "KIV_GET_FILE_INFO_BLK_CNT_ERROR",
    "KIV_NO_FILE_GET_INFO_CNT_ERROR",
    "KIV_GET_FILE_INFO_ERROR",
    "KIV_HIERACY_FOLDER_ERROR",
    "KIV_GET_NAND_BLK_INFO_ERROR",
    "KIV_RES_SIZE_BIGGER_ERROR",
    "KIV_NAND_ERASE_ERROR",
    "KIV_NAND_RSV_ALLOC_ERROR",
    "KIV_VFS_FORMAT_ERROR",
    "KIV_VFS_MOUNT_ERROR",
    "KIV_PC_CREATE_FILE_ERROR",
    "KIV_PC_DEL_FOLDER_ERROR",
    "KIV_PC_CREATE_FOLDER_ERROR",
    "KIV_GET_FILE_INFO_PACK_ERROR",
    "KIV_READ_VERIFY_PATH_ERROR",
    "KIV_READ_DIFFERENT_ERROR",
    "KIV_SETTING_FILE_NOT_EXIST_ERROR",
    "KIV_READ_FW_ERROR",
    "KIV_CHECK_ISP_STATUS_ERROR",
    "KIV_NAND_RSV_UNMOUNT_ERROR",
    "KIV_RAW_DATA_ILLEGAL",
    "KIV_WORK_PATH_ILLEGAL",
    "KIV_FW_PATH_ILLEGAL",
    "KIV_ISP_PATH_ILLEGAL",
    "KIV_ERR_SET_WORK_FOLD",
    "KIV_WRITE_FILE_ERROR",
    "KIV_FW_SIZE_OVER_RANGE",
    "KIV_VFS_DEL_FILE_ERROR",
    "KIV_ERR_NAND_BLOCK_INFO_GET",
    "KIV_ERR_RSV_HEADER_GET",
    "KIV_ERR_NAND_HEADER_GET",
    "KIV_ERR_MUTEX",
    "KIV_ERR_CREATE_THREAD",
    "KIV_ERR_POINTER_NULL",
    "KIV_ERR_FILE_PATH",
    "KIV_ERR_GET_FILE_EXIST",
    "KIV_ERR_ISP_INFO_GET",
    "KIV_ERR_FW_BUSY",
    "KIV_ERR_UNDEFINED_DEVICE",
    "KIV_ERR_DNLOAD_IMG",
    "KIV_ERR_FAILED",
    "KIV_ERR_HLD_NULL",
    "KIV_ERR_CRT_CSTM_FLD",
    "MB_ERR_NO_DEV_DETECTED",
    "MB_ERR_ANCSTR_ILLEGAL",
    "MB_ERR_THRD_MNG_ILLEGAL",
    "MB_ERR_PROGRESS_ILLEGAL",
    "MB_ERR_ISP_WRK_ILLEGAL",
    "MB_ERR_DEV_ILLEGAL",
    "MB_ERR_NO_SUITABLE_THRD",
    "MB_ERR_CREATE_THRD_FAILED",
    "MB_ERR_FAILED",
};

}  // namespace

const char* ResultName(int32_t code) {
  return code >= 0 && code < kResultCodeCount ? kNames[code] : nullptr;
}

const char* TravoxResultName(int32_t code) {
  const char* name = Travox_ResultName(code);
  return std::strcmp(name, "unknown") == 0 ? nullptr : name;
}

std::string DeviceResultLine(int32_t code, int deviceNumber) {
  const std::string dev = "[Dev NO." + (deviceNumber < 0 ? std::string("Undefined") : std::to_string(deviceNumber));
  if (code == KIV_SUCCESS) return dev + "] -- SUCCESS -- ! \n";
  if (const char* name = ResultName(code)) {
    return dev + "] -- FAIL -- \n" + name + "(" + std::to_string(code) + ") -- !  \n";
  }
  return dev + "] -- FAIL -- ! Return Value " + std::to_string(code) + " \n";
}

}  // namespace kiv
