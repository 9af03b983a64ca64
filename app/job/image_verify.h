// The fast read verify: a reserved-area image read back whole, opened with the FAT
// engine and compared file by file with its source folder on the PC.
//
// Thread rule: plain functions; each call has an engine of its own, so calls for
// different devices may run on their workers at once.
#pragma once

#include <string>
#include <vector>

namespace kiv {

// Compares every file of sourceFolder (sub-folders included, entries the writer
// leaves out left out here too) with the file of the same path in the FAT image at
// imagePath, byte for byte. A file that differs, that the image lacks, or that the
// image holds and the folder does not is a difference, named by its file name
// without folder, as the per-file verify names it. Empty folders on either side are
// no difference (the user folders are made on the unit). An empty sourceFolder
// stands for a drive without a source: its image must hold no file.
// False when the image cannot be opened as a FAT volume or a PC file cannot be read;
// why then says what.
bool CompareImageWithFolder(const std::string& imagePath, const std::string& sourceFolder,
                            std::vector<std::string>* differences, std::string* why);

}  // namespace kiv
