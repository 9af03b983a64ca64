/* TRAVOX: the device link and firmware operations of KivPro's device families.
 *
 * Plain C interface. Every device operation takes the device index last and
 * returns TRAVOX's own result code (TRAVOX_OK on success; Travox_ResultName names
 * it). Buffers, paths and files passed in stay owned by the caller; nothing is
 * kept beyond a call. Every symbol carries the version node TRAVOX_0.
 *
 * Threads. The library serves many devices at once, one thread per device:
 * - Calls on different device indices may run at the same time on different
 *   threads. Calls on one device index must not: the device keeps state between
 *   them (the running core, mounts, the current directory, the file being
 *   written), so one thread at a time works on a device. The functions that take
 *   no device index and work on device 0 (Kiv_Start, Kiv_Complete, the NOR and
 *   custom commands, GetPSWFile) count as calls on device 0. Each transfer opens
 *   its own pipes, so a slow device stalls no other.
 * - Process-wide set-up, called before device operations start and while no
 *   other call of the library runs: Load_IniFile and KivRSVDependSet (the tables
 *   they write are read by every call without locks), and Sys_SetClock (every
 *   protocol wait goes through the clock).
 * - Sys_SetTransport may be called from any thread at any time: calls under way
 *   finish on the transport they started with; devices are numbered afresh by the
 *   next Sys_EnumDevice or Sys_RefreshDevices. It must not be called from inside
 *   the device-change hook.
 * - Sys_EnumDevice and Sys_RefreshDevices publish a new device table while other
 *   threads work: a call under way keeps the device it started with, later calls
 *   see the new numbers. Sys_EnumDevice may give a device another index; a front
 *   end whose workers own indices uses Sys_RefreshDevices with their bits held.
 *   The look-ups (Sys_ChkDevValide, Sys_GetDevNmESCById, Sys_GetIdByDevNmESC,
 *   Travox_GetDevicePath, Travox_GetDeviceProblems) may run on any thread.
 * - The hook setters may be called from any thread, also while hooks run; a hook
 *   call under way keeps the hook it started with. The device-change hook runs
 *   on a thread of the transport and should only hand the change on: the next
 *   change waits for it. The message hook runs on the watchdog's timer thread or
 *   on the thread of the operation concerned, the progress-text hook on the
 *   thread of the download.
 * - The register values that an upload's set-up saves and its end writes back
 *   are one set for the whole process (guarded, not per device).
 * - A percent counter passed in is written by the calling thread during the
 *   call: another thread must not read it meanwhile.
 * - Functions of PC files and texts only (CompareFiles, KivFileDES on a file
 *   no other thread uses, KivEncryptImg on distinct files, Sys_GetDevNmESC,
 *   Travox_Version, Travox_ResultName) may run on any thread at any time; the
 *   table views (Travox_CommandName ... Travox_GetSwapBlocks) on any thread
 *   except during Load_IniFile or KivRSVDependSet.
 */
#ifndef TRAVOX_H
#define TRAVOX_H

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32) && defined(TRAVOX_BUILDING)
#define TRAVOX_API __declspec(dllexport)
#elif defined(_WIN32)
#define TRAVOX_API __declspec(dllimport)
#else
#define TRAVOX_API __attribute__((visibility("default")))
#endif

/* The library's version, at compile time; Travox_Version gives the one loaded. */
#define TRAVOX_VERSION_MAJOR 0
#define TRAVOX_VERSION_MINOR 1
#define TRAVOX_VERSION_PATCH 0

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
  TRAVOX_ERR_PC_WRITE = 279,      /* writing to a PC file failed */
  TRAVOX_ERR_DEVICE_REPLY = 280,  /* the device's answer is unusable (a chunk size of 0 or
                                     not a multiple of 512, a size beyond what fits) */
  TRAVOX_ERR_IN_USE = 281         /* another process holds the device */
};

/* The loaded library's version, "MAJOR.MINOR.PATCH" (static text). */
TRAVOX_API const char* Travox_Version(void);
/* The name of a result code of the library ("TRAVOX_ERR_BUSY" for 26), or
 * "unknown" for any other value; never NULL (static text). */
TRAVOX_API const char* Travox_ResultName(int code);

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
/* Holds recorded device n for this process until it leaves the bus, as its first
 * transfer would: 0; TRAVOX_ERR_IN_USE when another process holds it (its transfers
 * then fail without reaching it); 21 when it is not there. */
TRAVOX_API int Travox_ClaimDevice(uint32_t device);
/* The devices of the family that the last enumeration found present but could not
 * use, one "PATH: what is wrong and what to do" line each (LF ends), into text
 * (size bytes, NUL-terminated): the length, or -1 when size is too small. */
TRAVOX_API int Travox_GetDeviceProblems(char* text, uint32_t size);

/* ---- Hooks and process set-up ---- */

/* Device arrival (arrived 1) and removal (0), by interface path; called on a
 * transport thread. NULL removes the hook. */
typedef void (*TravoxDeviceChangeHook)(int arrived, const char* interfacePath, void* ctx);
TRAVOX_API void Sys_SetDeviceChangeHook(TravoxDeviceChangeHook hook, void* ctx);

/* Messages the library raises for the operator (the watchdog's, the failures of
 * an image update). Without a hook they go to stderr. Called on the watchdog's
 * timer thread or on the thread of the operation concerned. */
typedef int (*TravoxMessageHook)(const char* text, const char* caption, void* ctx);
TRAVOX_API void Sys_SetMessageHook(TravoxMessageHook hook, void* ctx);

/* Progress texts of the downloads, for the window handle the caller passed. */
typedef void (*TravoxProgressTextHook)(void* window, const char* text, void* ctx);
TRAVOX_API void Sys_SetProgressTextHook(TravoxProgressTextHook hook, void* ctx);

/* Every transfer with the devices, as one JSON line (no end of line), in the form
 * the simulator's trace prints: called on the transfer's own thread when it has
 * ended. Pipes opened while a hook is set are traced; while none is, transfers
 * cost nothing more. NULL removes the hook. */
typedef void (*TravoxTransferHook)(const char* line, void* ctx);
TRAVOX_API void Travox_SetTransferHook(TravoxTransferHook hook, void* ctx);

/* The clock of every protocol wait. NULLs restore the real clock. Install before
 * device operations start. */
typedef void (*TravoxSleepFn)(uint32_t ms, void* ctx);
typedef uint64_t (*TravoxNowFn)(void* ctx);
TRAVOX_API void Sys_SetClock(TravoxSleepFn sleepFn, TravoxNowFn nowFn, void* ctx);

/* Chooses the transport: "usb" or "sim:SOCKET_PATH" (a running kivsim). The
 * default comes from the environment variable TRAVOX_TRANSPORT, else "usb".
 * 0, with no device numbered until the next Sys_EnumDevice or Sys_RefreshDevices,
 * or -1 when the text is not understood (the transport and the numbers stay). */
TRAVOX_API int Sys_SetTransport(const char* transport);

/* ---- Device discovery ---- */

/* Rebuilds the device table: 0 when at least one device was recorded, else 21. */
TRAVOX_API int Sys_EnumDevice(void);
/* Re-enumerates for a front end that serves devices as they come and go, without
 * moving any device a worker may be using: a recorded device still present keeps
 * its index; one that is away keeps its index while bit n of held is set (a worker
 * still owns index n) and its slot is emptied otherwise; devices not yet recorded
 * take the empty slots, lowest first. An emptied slot names no device (its path is
 * empty, operations on it fail with 21). 0 when the table holds a device, else 21. */
TRAVOX_API int Sys_RefreshDevices(uint32_t held);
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
/* One idle check: 0 idle, 26 busy, or the transfer's failure (21, 22).
 * KivCheckIdle polls until idle: 100 ms apart while sleeps lasts, then every
 * 10 ms, giving up with 26 after 60 s of such polls. */
TRAVOX_API int Check_FW_Idle(uint32_t device);
TRAVOX_API int KivCheckIdle(int32_t sleeps, uint32_t device);


/* ---- ISP core ---- */

/* Makes sure the device runs the ISP core: asks its boot method (the core's size
 * travels as index and value of BootMethod) and then loads the core through the
 * mask ROM, downloads and runs it at the device's load address, or resets the
 * device into mask-ROM boot first. bootMethod receives the device's boot method.
 * corePath may be missing when alternatePath exists (its size is then asked with). */
TRAVOX_API int KivChcekIspCon(const char* corePath, const char* alternatePath, uint32_t coreAddress,
                              uint32_t* bootMethod, uint32_t device);
TRAVOX_API int KivMaskDnloadIspCore(const char* path, uint32_t address, uint32_t device);
TRAVOX_API int KivDnloadRunIspCore(const uint8_t* data, uint32_t loadAddress, uint32_t count,
                                   uint32_t coreAddress, void* window, int32_t* percent, uint32_t device);
/* The core's two version words (minor, then major: 8 bytes) into out. */
TRAVOX_API int Kiv_ISPVersionGet(uint8_t* out, uint32_t device);
TRAVOX_API int Kiv_Start(void);    /* device 0 */
TRAVOX_API int Kiv_Complete(void); /* device 0 */

/* ---- NAND and NOR storage ---- */

TRAVOX_API int KivNandDetect(uint32_t device);
TRAVOX_API int KivStorageTypeSelect(uint32_t type, uint32_t option, uint32_t device);
/* 0, or 22 for any failure. */
TRAVOX_API int KivNandTotalErase(uint32_t mode, uint32_t device);
/* Reserved area: image A and B sizes in bytes and the allocation option. */
TRAVOX_API int KivRsvAllocate(uint32_t sizeA, uint32_t sizeB, uint32_t option, uint32_t device);
/* Formats images A and B and the customer area. */
TRAVOX_API int KivNandFormat(uint32_t device);
/* Reserved-area header into buffer; a longer header is cut to capacity. */
TRAVOX_API int KivRsvaHeaderGet(uint8_t* buffer, uint32_t capacity, uint32_t device);
TRAVOX_API int KivRsvaHeaderSet(uint32_t a, uint32_t b, uint32_t c, uint32_t device);
/* NAND information header into buffer; 8 when it is longer than capacity. */
TRAVOX_API int KivNandInfoHeaderGet(uint8_t* buffer, uint32_t capacity, uint32_t device);
/* 8 bytes: block size multiplier and shift (block bytes = multiplier << shift). */
TRAVOX_API int KivNandBlockInfoGet(uint8_t* out, uint32_t device);
/* Staged firmware transfer of the file at path to the firmware area, and back. */
TRAVOX_API int KivNandFwProgram(const char* path, uint32_t device);
TRAVOX_API int KivNandFwRead(const char* path, uint32_t device);
/* NOR flash and the custom commands, always on device 0. */
TRAVOX_API int KivNorTypeSelect(uint32_t type);
TRAVOX_API int NorChipIdTest(uint8_t* out); /* 4 bytes */
TRAVOX_API int KivNorChipErase(uint32_t arg);
TRAVOX_API int KivNorByteProgram(const char* path);
TRAVOX_API int KivCustomMode(uint32_t v);
TRAVOX_API int KivCustomMethod(uint32_t v);
TRAVOX_API int KivCustomGpioId(uint32_t v);
TRAVOX_API int KivCustomStatusSet(uint32_t v);

/* ---- Reserved-area file system on the device (device paths: "A:\\DIR\\FILE") ---- */

TRAVOX_API int NandRsvMount(uint32_t device);   /* drives A: and B: */
TRAVOX_API int NandRsvUnMount(uint32_t device);
TRAVOX_API int NandCstmMount(uint32_t device);  /* the customer area */
TRAVOX_API int NandCstmUnmount(uint32_t device);
TRAVOX_API int ChangeCurrentDirectory(const char* path, uint32_t device);
/* status[0]: nonzero when the last change of directory succeeded. */
TRAVOX_API int GetStatusChangeDir(uint8_t* status, uint32_t device);
TRAVOX_API int CreateDirctoryResourceFile(const char* path, uint32_t device);
/* Creates the file and opens it for the writes that follow, until CloseResourceFile. */
TRAVOX_API int CreateFileResourceFile(const char* path, uint32_t device);
TRAVOX_API int WriteFileBuffer2Dram(const uint8_t* buffer, uint32_t count, uint32_t device);
TRAVOX_API int CloseResourceFile(uint32_t device);
TRAVOX_API int GetFreeVfsSpace(uint32_t* space, uint32_t device);
/* Deletes a file, or a directory with everything in it. */
TRAVOX_API int DeleteResourceDirectory(const char* path, uint32_t device);
/* Selects a directory and gives the number of 512-byte packs of its listing. */
TRAVOX_API int GetFileInfoBulkPackCount(const char* path, uint16_t* packs, uint32_t device);
/* The selected directory's listing: length / 512 packs into buffer. A pack holds
 * entries (name, NUL, type 0 directory / 1 file, 32-bit size, 8 attribute bytes)
 * with "*" fill between them. */
TRAVOX_API int GetResourceFileFromFW(uint8_t* buffer, uint32_t length, uint32_t device);
/* exists: nonzero when path exists; 278 when the status cannot be read. */
TRAVOX_API int FileExist(const char* path, int32_t* exists, uint32_t device);
/* Creates every missing directory of path; the current directory ends at its deepest. */
TRAVOX_API int KivDirEx(const char* path, uint32_t device);
/* Device 0: the file at path block by block into buffer (512 bytes; it ends holding
 * the file's last block). 278 when the file does not exist. */
TRAVOX_API int GetPSWFile(const uint8_t* path, uint32_t pathLength, uint8_t* buffer);

/* ---- Whole images (image 0: A, 1: B). 0 on success, 1 on any failure; the
 * failures of an update are also told through the message hook. ---- */

TRAVOX_API int KivRSVUpdateTurbo(uint32_t image, const char* imagePath, const char* key, int32_t keyLength,
                                 uint32_t device);
/* Reads the image into outPath, which then holds exactly the image. */
TRAVOX_API int KivRSVImgGet(uint32_t image, const char* outPath, const char* key, int32_t keyLength,
                            uint32_t device);

#ifdef __cplusplus
}
#endif

#endif /* TRAVOX_H */
