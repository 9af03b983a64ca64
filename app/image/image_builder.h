// Builds the disk images AIMG and BIMG of the working folder through the FAT
// engine's command shell: format as FAT12, mount, copy the source folder, unmount.
//
// Thread rule: each build has a FAT engine of its own; builds of different images may run on
// different threads, one build on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/image/image_sizing.h"
#include "app/settings/settings.h"

namespace kiv::image {

struct BuildHooks {
  std::function<void(const std::string&)> log;      // log lines
  std::function<void(const std::string&)> message;  // message boxes
  // The FAT engine's own lines (the device opened, the mount, one per file copied).
  std::function<void(const std::string&)> engineText;
  // Files and bytes copied so far, of the totals, after each file.
  std::function<void(uint64_t files, uint64_t filesTotal, uint64_t bytes, uint64_t bytesTotal)> progress;
};

// Builds one image file of sizeKB from sourceFolder. The image is written beside
// the target and renamed straight over it on success (there is no moment without
// an image): a failed or interrupted build leaves any existing image untouched
// and no partial file. Entries of the folder that are left out (FIFOs, links
// that lead nowhere) are logged. A folder with names a FAT volume cannot keep as
// they are (CheckFatFolder) is refused before the image is begun. On failure why
// says what went wrong: one line per reason. The folders (below the volume's root,
// names joined by backslashes) are made in the image after the copy, with their
// parents, unless the source holds them already.
bool BuildImage(const std::string& imagePath, const std::string& sourceFolder, uint32_t sizeKB,
                const ImageSizing& sizing, const BuildHooks& hooks, std::string* why = nullptr,
                const std::vector<std::string>& folders = {});

// The user folders of the settings that lie on drive ('A' or 'B'), below its root,
// when the settings ask for user folders to be made; empty otherwise.
std::vector<std::string> ImageUserFolders(const SettingsRecord& settings, char drive);

// Builds image A (which & 1) and/or image B (which & 2) of the working folder,
// each with the user folders of its drive (a unit programmed from the images
// then holds what Program All from the folders gives it), A first, with one log
// line per image, and after a FAILED line one per reason
// ("Image A: ..."). True when every requested image was built.
bool CreateImages(const SettingsRecord& settings, const SizingState& sizing, int which, uint32_t aKB,
                  uint32_t bKB, const BuildHooks& hooks);

}  // namespace kiv::image
