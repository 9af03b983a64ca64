/* TRAVOX: the device link and firmware operations of KivPro's device families.
 *
 * Plain C interface. Every device operation takes the device index last and
 * returns TRAVOX's own result code (TRAVOX_OK on success). Buffers, paths and
 * files passed in stay owned by the caller; nothing is kept beyond a call.
 */
#ifndef TRAVOX_H
#define TRAVOX_H

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
#define TRAVOX_API __declspec(dllexport)
#else
#define TRAVOX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the library (not KivPro's result names). */
enum {
  TRAVOX_OK = 0,
  TRAVOX_ERR_FILE_OPEN = 2,       /* a PC file (INI, firmware, image) cannot be opened */
  TRAVOX_ERR_ALLOC = 8,           /* a buffer cannot be allocated */
  TRAVOX_ERR_PIPE = 21,           /* a device pipe cannot be opened / no usable device */
  TRAVOX_ERR_CONTROL = 22,        /* the driver failed a control request */
  TRAVOX_ERR_BULK_READ = 23,      /* a bulk read failed */
  TRAVOX_ERR_SHORT = 24,          /* a bulk transfer moved fewer bytes than requested */
  TRAVOX_ERR_BULK_WRITE = 25,     /* a bulk write failed */
  TRAVOX_ERR_BUSY = 26,           /* the device reports busy */
  TRAVOX_ERR_TIMEOUT = 27,        /* the watchdog fired during a bulk transfer */
  TRAVOX_ERR_NO_FILE = 278,       /* the device reports that a requested file does not exist */
  TRAVOX_ERR_PC_WRITE = 279       /* writing to a PC file failed */
};

/* Vendor command table: loads TRAVOX.ini (command codes, library settings,
 * interface class, register table). 0, or 2 when the file cannot be opened. */
TRAVOX_API int Load_IniFile(const char* path);

/* Stores values[0] as the swap-block count; count is not examined. */
TRAVOX_API int KivRSVDependSet(const uint32_t* values, uint32_t count);

/* PC files. */
/* Compares two files: 0 equal, 1 different (offset: first difference, or bytes
 * compared when equal), 2 a file cannot be opened or read, 8 no buffers. With
 * prefix, file A must be a prefix of file B. */
TRAVOX_API int CompareFiles(const char* pathA, const char* pathB, bool prefix, uint32_t* offset);
/* Enciphers (or deciphers) count bytes of an open file at its position, in place.
 * Returns the bytes rewritten, or -1. */
TRAVOX_API int KivFileDES(int file, int32_t count, const char* key, int32_t keyLength, bool decrypt);
/* Enciphers 256 bytes at every 1024-byte position in the first quarter of a file:
 * 1 on success, 0 on failure. */
TRAVOX_API int KivEncryptImg(const char* path, const char* key, int32_t keyLength);

/* Read-only view of the loaded tables, for diagnostics and tools (index in load order). */
TRAVOX_API const char* Travox_CommandName(uint32_t i); /* NULL past the last command */
TRAVOX_API int Travox_GetCommand(uint32_t i, uint8_t* request, uint16_t* index, uint16_t* value,
                                 uint16_t* length); /* 0, or -1 past the last command */
TRAVOX_API const char* Travox_SettingName(uint32_t i);  /* section "CAMERADLL" */
TRAVOX_API int32_t Travox_GetSetting(uint32_t i);
TRAVOX_API const char* Travox_RegisterName(uint32_t i); /* section "REGISTER" */
TRAVOX_API uint32_t Travox_GetRegister(uint32_t i);
TRAVOX_API int32_t Travox_GetIdNumber(void);            /* "BULKGUID"/"ID_NUMBER" */
TRAVOX_API uint32_t Travox_GetSwapBlocks(void);         /* as set by KivRSVDependSet */

#ifdef __cplusplus
}
#endif

#endif /* TRAVOX_H */
