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
/* Interface path of recorded device n into path (size bytes, NUL-terminated):
 * its length, or -1 when n names no recorded device or size is too small. */
TRAVOX_API int Travox_GetDevicePath(int32_t n, char* path, uint32_t size);

/* ---- Hooks and process set-up ---- */

/* Device arrival (arrived 1) and removal (0), by interface path; called on a
 * transport thread. NULL removes the hook. */
typedef void (*TravoxDeviceChangeHook)(int arrived, const char* interfacePath, void* ctx);
TRAVOX_API void Sys_SetDeviceChangeHook(TravoxDeviceChangeHook hook, void* ctx);

/* Messages the library raises for the operator (the watchdog's). Without a hook
 * they go to stderr. Called on the thread of the transfer concerned. */
typedef int (*TravoxMessageHook)(const char* text, const char* caption, void* ctx);
TRAVOX_API void Sys_SetMessageHook(TravoxMessageHook hook, void* ctx);

/* Progress texts of the downloads, for the window handle the caller passed. */
typedef void (*TravoxProgressTextHook)(void* window, const char* text, void* ctx);
TRAVOX_API void Sys_SetProgressTextHook(TravoxProgressTextHook hook, void* ctx);

/* The clock of every protocol wait. NULLs restore the real clock. Install before
 * device operations start. */
typedef void (*TravoxSleepFn)(uint32_t ms, void* ctx);
typedef uint64_t (*TravoxNowFn)(void* ctx);
TRAVOX_API void Sys_SetClock(TravoxSleepFn sleepFn, TravoxNowFn nowFn, void* ctx);

/* Chooses the transport: "usb" or "sim:SOCKET_PATH" (a running kivsim). The
 * default comes from the environment variable TRAVOX_TRANSPORT, else "usb".
 * 0, or -1 when the text is not understood (the transport stays as it was). */
TRAVOX_API int Sys_SetTransport(const char* transport);

/* ---- Device discovery ---- */

/* Rebuilds the device table: 0 when at least one device was recorded, else 21. */
TRAVOX_API int Sys_EnumDevice(void);
/* true when device index n names a recorded device. */
TRAVOX_API bool Sys_ChkDevValide(uint32_t n);
/* The 8 characters at positions 34 to 41 of path into name (no terminator): 1,
 * or 0 when a pointer is NULL. A shorter path gives zeros past its end. */
TRAVOX_API int Sys_GetDevNmESC(const char* path, uint8_t* name);
/* The same for the recorded device n (0 to 24; an empty slot gives 8 zeros); else 0. */
TRAVOX_API int Sys_GetDevNmESCById(int32_t n, uint8_t* name);
/* Lowest recorded device index with that 8-byte name; 1073 when none; -1 for NULL. */
TRAVOX_API int Sys_GetIdByDevNmESC(const uint8_t* name);

/* ---- Transfer primitives (device index last; only its low 8 bits count) ---- */

/* Vendor control requests: without data stage, host to device, device to host.
 * The index argument travels as wIndex, value as wValue. 0, or 22. */
TRAVOX_API int VendorCommandBulkWrite(uint8_t request, uint16_t index, uint16_t value,
                                      uint16_t length, uint32_t device);
TRAVOX_API int VendorCommandBulkWrite64(uint8_t request, uint16_t index, uint16_t value,
                                        uint16_t length, const uint8_t* data, uint32_t device);
TRAVOX_API int VendorCommandBulkRead(uint8_t request, uint16_t index, uint16_t value,
                                     uint16_t length, uint8_t* data, uint32_t device);
/* Device memory over the bulk pipes, in chunks of "BULK_UPLOAD_SIZE". */
TRAVOX_API int KIVBulkIn(uint32_t count, uint32_t address, uint8_t* buffer, uint32_t device);
TRAVOX_API int KIVBulkOut(uint32_t count, uint32_t address, const uint8_t* buffer, uint32_t device);
TRAVOX_API int KIVBulkOutWild(uint32_t count, const uint8_t* buffer, uint32_t device);
TRAVOX_API int DnloadBuffer2Dram(const uint8_t* data, uint32_t address, uint32_t count, void* window,
                                 int32_t* percent, uint32_t device);
/* Streams the device file at path into the open file descriptor file. */
TRAVOX_API int GetBulkDataFromFW(const uint8_t* path, uint32_t pathLength, int file, int32_t* percent,
                                 uint32_t device);
/* One idle check (0 idle, 26 busy); waiting for idle (bounded, see link/primitives.h). */
TRAVOX_API int Check_FW_Idle(uint32_t device);
TRAVOX_API int KivCheckIdle(int32_t sleeps, uint32_t device);

#ifdef __cplusplus
}
#endif

#endif /* TRAVOX_H */
