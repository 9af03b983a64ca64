// Inside the FAT engine: one mounted volume with its geometry, its sector cache, its FAT
// window, the index of each directory it has read and the nodes of the entries it has touched.
// The engine's source files share it, one concern each:
//   fat_volume_io.cpp  sector transfers of the volume and the two-sector cache
//   fat_table.cpp      the FAT through its 1024-byte window, cluster chains, FAT copies
//   fat_boot.cpp       the boot sector: format, partition table, reading it at mount
//   fat_directory.cpp  directory indexes, long and short names, entries, nodes
//   fat_file_data.cpp  file contents: reads, appends, whole clusters straight to the device
//   fat_engine.cpp     the path layer and the engine's operations
// Users of the engine include fat_engine.h only.
//
// Thread rule: as its engine, used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fat/fat_engine.h"
#include "fat/fat_layout.h"

namespace kiv::fat {

// The engine's own code for "the path names no mounted volume": each operation reports it
// under its own code.
inline constexpr int kUnknownVolume = -1000;

inline bool DeviceComplete(const SectorDevice& d) {
  return d.sector_count && d.reserved2 && d.reserved3 && d.write_sectors && d.read_sectors &&
         d.open && d.close;
}

// ASCII letters folded to upper case, other bytes kept: how names are compared.
std::string Fold(std::string_view s);
// True for a byte that a long name may hold.
bool IsLongNameChar(uint8_t c);

struct FatEngine::Volume {
  // What the engine knows of one directory's entries, read once and kept up to date.
  struct DirIndex {
    struct Entry {
      uint32_t slot = 0;  // the short entry's slot
      uint32_t nslots = 1;
      uint8_t attr = 0;
      bool live = true;
      uint32_t first_cluster = 0;
      uint32_t size = 0;
      std::string name;
      std::string short_name;
      std::u16string ucs;  // the long name as stored
    };
    std::vector<Entry> entries;
    std::unordered_map<std::string, uint32_t> by_name;    // folded name -> entry
    std::unordered_map<std::string, uint32_t> tail_hint;  // short base+ext -> last tail taken
    std::vector<uint32_t> clusters;                       // empty for the fixed root
    std::vector<std::pair<uint32_t, uint32_t>> free_runs;
    uint32_t end_slot = 0;
    uint32_t capacity = 0;
    uint32_t dotdot = 0;  // first cluster named by the ".." entry
  };

  // A directory entry the engine has looked up or created.
  struct Node {
    bool used = false;
    bool is_dir = false;
    Node* parent = nullptr;
    Node* child = nullptr;
    Node* sibling = nullptr;
    uint32_t first_cluster = 0;
    uint32_t last_cluster = 0;
    uint32_t size = 0;
    uint8_t attr = 0;
    int open_count = 0;
    int pins = 0;
    bool dirty = false;
    uint32_t entry_index = 0;   // in the parent's index
    uint32_t entry_sector = 0;  // where the short entry lives
    uint32_t entry_offset = 0;
    std::unique_ptr<DirIndex> index;
  };

  struct Handle {
    bool used = false;
    Node* node = nullptr;
    uint32_t pos = 0;
    uint32_t cur_index = 0;
    uint32_t cur_cluster = 0;
  };

  struct CacheSlot {
    uint32_t sector = 0xFFFFFFFF;
    bool dirty = false;
    uint8_t data[kSectorSize];
  };
  enum { kDirSlot = 0, kDataSlot = 1 };

  FatEngine* eng;
  std::string dev_name;
  const SectorDevice* dev = nullptr;
  DeviceHandle handle = 0;
  uint32_t start = 0;
  int refs = 1;
  int letter = 'A';

  int type = 0;
  uint32_t spc = 1, cshift = 0, cbshift = 9, csize = 512;
  uint32_t reserved = 0, nfats = 0, root_entries = 0, root_sectors = 0, spf = 0;
  uint32_t first_root = 0, first_data = 0, total = 0, data_sectors = 0;
  uint32_t cl_end = 0;  // highest cluster number + 1
  uint32_t root_cluster = 0, fsinfo = 0;
  bool fixed_root = true;

  CacheSlot cache[2];
  uint8_t bounce[64 * kSectorSize];
  uint8_t win[1024];
  uint32_t win_off = 0, win_len = 0;
  bool win_valid = false, win_dirty = false;
  int copy_mode = kCopyFirst;

  uint32_t free_count = 0, lowest_free = 2, highest_used = 1;
  bool changed = false;  // the FAT or a directory written since the mount or the last Settle

  std::array<Node, kFileNodes> file_nodes;
  std::array<Node, kDirNodes> dir_nodes;
  std::array<Handle, kHandles> handles;
  Node* root = nullptr;

  explicit Volume(FatEngine* e) : eng(e) {}

  int Fail(int code) { return eng->Fail(code); }

  uint32_t ClusterSector(uint32_t c) const { return first_data + ((c - 2) << cshift); }
  bool ValidCluster(uint32_t c) const { return c >= 2 && c < cl_end; }
  bool IsEoc(uint32_t v) const {
    return type == kFat12 ? v >= 0xFF8 : type == kFat16 ? v >= 0xFFF8 : v >= 0x0FFFFFF8;
  }
  uint32_t Eoc() const { return type == kFat12 ? 0xFF8 : type == kFat16 ? 0xFFF8 : 0x0FFFFFF8; }

  // ---- sector transfers and the sector cache (fat_volume_io.cpp) ----
  // Volume-relative sectors, bounded by the volume.
  bool DevRead(uint32_t sector, uint32_t count, void* buf);
  bool DevWrite(uint32_t sector, uint32_t count, const void* buf);
  bool FlushSlot(CacheSlot& s);
  bool FlushCache() { return FlushSlot(cache[0]) && FlushSlot(cache[1]); }
  // A sector through the cache; without need_read a newly taken sector starts zeroed.
  uint8_t* CacheGet(uint32_t sector, int pref, bool need_read);
  void MarkDirty(uint32_t sector);
  // Whole sectors straight to the device; cached copies of them are dropped.
  bool DirectWrite(uint32_t sector, uint32_t count, const void* buf);
  bool DirectRead(uint32_t sector, uint32_t count, void* buf);
  // Everything back to the device.
  bool Flush();

  // ---- the FAT and cluster chains (fat_table.cpp) ----
  uint32_t EntryOffset(uint32_t c) const {
    return type == kFat12 ? c + c / 2 : type == kFat16 ? c * 2 : c * 4;
  }
  uint32_t ActiveFat() const { return copy_mode == kCopySecond ? reserved + spf : reserved; }
  bool FlushWindow();
  // Makes the window cover the bytes [off, off + len) of the FAT.
  bool Window(uint32_t off, uint32_t len);
  bool FatGet(uint32_t c, uint32_t* v);
  bool FatSet(uint32_t c, uint32_t v);
  // Grants up to n clusters chained behind `last` (0 starts a new chain).
  int Allocate(uint32_t last, uint32_t n, uint32_t* first_out, uint32_t* last_out, uint32_t* granted_out);
  int FreeChain(uint32_t first);
  int SetCopyMode(int mode);

  // ---- the boot sector (fat_boot.cpp) ----
  // Reads the geometry from the boot sector and scans the FAT once.
  int Start();
  // The scan: free_count, lowest_free and highest_used as the FAT has them.
  int ScanFat();
  // The root's node as a fresh mount has it: nothing read yet.
  void ResetRoot();
  // After Flush: drops what the volume has learnt since it was mounted (nodes, directory
  // indexes, sector cache, FAT window) and scans the FAT again when it changed, so that
  // the volume goes on as a fresh mount of its bytes would. Not while handles are open.
  int Settle();

  // ---- directories and names (fat_directory.cpp) ----
  uint32_t SlotSector(const DirIndex& idx, uint32_t slot) const;
  static void AddNames(DirIndex& idx, uint32_t i);
  int LoadIndex(Node* d);
  DirIndex::Entry* Find(Node* d, std::string_view name);
  // Reserves n consecutive slots, growing the directory when needed.
  int PlaceSlots(Node* d, uint32_t n, int failed, uint32_t* slot_out);
  uint8_t* SlotPtr(const DirIndex& idx, uint32_t slot, uint32_t* sector);
  // Short name for a long one: base and extension with the first free numeric tail.
  int MakeShortName(DirIndex& idx, std::string_view name, uint8_t* out);
  // Writes the entries of a new name into directory d; returns the entry's index.
  int AddEntry(Node* d, std::string_view name, uint8_t attr, uint32_t first_cluster, int failed,
               uint32_t* index_out);
  // The first cluster of a new directory: "." and "..", the rest zero.
  int WriteDirectoryStart(uint32_t self, uint32_t parent);
  bool Evictable(const Node& n) const;
  void Unlink(Node* n);
  Node* NewNode(bool dir);
  Node* DirNodeByCluster(uint32_t c);
  // The parent of a directory; a detached one finds it through its ".." entry.
  Node* ParentOf(Node* d);
  // The node of an entry of directory d, cached or new.
  Node* NodeFor(Node* d, uint32_t entry_index);
  // Makes n the node of entry entry_index of directory d, first among its children.
  Node* Adopt(Node* d, Node* n, uint32_t entry_index);
  // Writes a file node's size and first cluster back into its entry.
  bool WriteBack(Node* n);

  // ---- file data (fat_file_data.cpp) ----
  // Moves the handle's cluster to chain index k; with `alloc`, grows the chain so that
  // indexes k .. end_index - 1 exist where it ends early.
  int SeekCluster(Handle& h, uint32_t k, bool alloc, uint32_t end_index);
  // Number of clusters that follow `c` contiguously in its chain, up to `limit`.
  uint32_t RunLength(uint32_t c, uint32_t limit);
  int Write(Handle& h, const uint8_t* data, uint32_t n);
  // Bytes at byte `off` of a run that starts at `sector`: partial sectors through the cache,
  // whole sectors straight to the device.
  bool PutBytes(uint32_t sector, uint32_t off, const uint8_t* data, uint32_t len, uint32_t fpos,
                uint32_t old_size);
  int Read(Handle& h, uint8_t* data, uint32_t n);
};

}  // namespace kiv::fat
