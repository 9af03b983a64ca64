#include "app/job/device_listing.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "app/settings/result_codes.h"
#include "common/device_text.h"
#include "common/le.h"
#include "travox.h"

namespace kiv {

std::vector<ListedEntry> ParseListing(const uint8_t* buffer, std::size_t length) {
  std::vector<ListedEntry> out;
  if (!buffer) return out;
  std::size_t i = 0;
  while (i < length) {
    if (buffer[i] == '*') {
      ++i;
      continue;
    }
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(buffer + i, 0, length - i));
    if (!end) break;  // a name without its terminator
    const std::size_t nameEnd = static_cast<std::size_t>(end - buffer);
    if (length - nameEnd - 1 < kListedTail) break;  // the record runs past the end
    const std::size_t nameLength = nameEnd - i;
    const uint8_t type = buffer[nameEnd + 1];
    const uint32_t size = LoadLe32(buffer + nameEnd + 2);
    std::string name(reinterpret_cast<const char*>(buffer + i), nameLength);
    i = nameEnd + 1 + kListedTail;
    if (nameLength == 0 && type == 0 && size == 0) continue;  // zero fill
    if (name == "." || name == "..") continue;
    if (type != kListedFolder && type != kListedFile) continue;
    out.push_back({std::move(name), type == kListedFolder, size});
  }
  return out;
}

namespace {

int32_t ReadPacks(const std::string& deviceFolder, uint32_t device, int32_t packFailure, int32_t emptyCode,
                  std::vector<uint8_t>* buffer) {
  std::string folder = deviceFolder;
  if (!folder.empty() && folder.back() == ':') folder += '\\';
  uint16_t packs = 0;
  if (GetFileInfoBulkPackCount(folder.c_str(), &packs, device) != TRAVOX_OK) return packFailure;
  buffer->clear();
  if (packs == 0) return emptyCode;
  try {
    buffer->assign(std::size_t{packs} * 512u, 0);
  } catch (const std::bad_alloc&) {
    return KIV_MALLOC_SIZE_ERROR;
  }
  if (GetResourceFileFromFW(buffer->data(), static_cast<uint32_t>(buffer->size()), device) != TRAVOX_OK) {
    return KIV_GET_FILE_INFO_ERROR;
  }
  return KIV_SUCCESS;
}

}  // namespace

int32_t ReadDeviceListing(const std::string& deviceFolder, uint32_t device, int32_t packFailure,
                          std::vector<ListedEntry>* out) {
  out->clear();
  std::vector<uint8_t> buffer;
  int32_t rc = ReadPacks(deviceFolder, device, packFailure, KIV_SUCCESS, &buffer);
  if (rc != KIV_SUCCESS) return rc;
  *out = ParseListing(buffer.data(), buffer.size());
  return KIV_SUCCESS;
}

int32_t DeviceFileSize(const std::string& deviceFolder, const std::string& name, uint32_t device,
                       uint32_t* size) {
  *size = 0;
  std::vector<uint8_t> buffer;
  int32_t rc = ReadPacks(deviceFolder, device, KIV_GET_FILE_INFO_BLK_CNT_ERROR, KIV_NO_FILE_GET_INFO_CNT_ERROR,
                         &buffer);
  if (rc != KIV_SUCCESS) return rc;
  for (const ListedEntry& e : ParseListing(buffer.data(), buffer.size())) {
    if (!e.folder && e.name == name) {
      *size = e.size;
      break;
    }
  }
  return KIV_SUCCESS;
}

bool SafeListedName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

bool ToDevicePath(const std::string& pcText, std::string* deviceText) {
  *deviceText = ToDeviceText(pcText);
  return !deviceText->empty() || pcText.empty();
}

}  // namespace kiv
