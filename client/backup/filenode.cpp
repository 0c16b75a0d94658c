#include "client/backup/filenode.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "client/backup/dirnode.h"
#include "client/backup/fileindex.h"
#include "lib/common/logger.h"
#include "lib/common/restoretarget.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_filespace.h"
#include "lib/platform/plat_fs.h"
#include "lib/platform/plat_mountowner.h"
#include "lib/platform/plat_peeruser.h"

namespace vantorel {

namespace {

bool is_separator(char c) { return c == '/'; }

// Only root (or the service's account) could have given the open file its
// length: it is theirs, writable by no group or other account, has no
// second name another account could have made for it, and lies on no mount
// another account made (whose owners are its maker's word).
bool only_root_wrote(FileHandle fd, plat::MountOwners* owners) {
  plat::FileStat st;
  if (plat::file_stat_fd(fd, &st) != 0) return false;
  const bool owner = st.uid == 0 || st.uid == plat::current_user_id();
  if (!owner || (st.mode & 0022) != 0 || st.links != 1) return false;
  if (owners != nullptr) return !owners->others_fd(fd);
  bool others = true;
  return plat::on_others_mount(fd, &others) == 0 && !others;
}

// Only the file's owner may have made it long: its owner's share; only its
// group's accounts (the owner among them): the group's share; else the
// share no one account owns. Any account can make its own files writable
// by all, so a group's files never share that one.
uint64_t hole_account_of(FileHandle fd, plat::MountOwners* owners) {
  plat::FileStat st;
  if (plat::file_stat_fd(fd, &st) != 0 || (st.mode & 0002) != 0) return kSharedHoleAccount;
  bool others = true;
  if (owners != nullptr) {
    others = owners->others_fd(fd);
  } else if (plat::on_others_mount(fd, &others) != 0) {
    others = true;
  }
  if (others) return kSharedHoleAccount;
  return (st.mode & 0020) != 0 ? kGroupHoleAccounts | st.gid : st.uid;
}

// One name of a directory: not empty, not "." or "..", no '/'.
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A '..' component could lead a restore out of its target directory.
bool has_parent_component(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (end - start == 2 && path[start] == '.' && path[start + 1] == '.') return true;
    start = end + 1;
  }
  return false;
}

// "C:" or "C:/..." at the front of a logical path backed up on a drive.
bool begins_with_drive(const std::string& path) {
  if (path.size() < 2 || path[1] != ':') return false;
  const char c = path[0];
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return path.size() == 2 || is_separator(path[2]);
}

// Where a restored file goes: the whole logical path below the target
// directory, or the logical path itself without a target.
std::string restore_target_path(const std::string& root, std::string full) {
  std::string target = root;
  if (!target.empty()) {
    // The drive becomes a plain directory below the target. Only the drive's
    // colon goes: elsewhere ':' is an ordinary name character here.
    if (begins_with_drive(full)) full.erase(1, 1);
    if (target.back() != '/' && !full.empty() && full.front() != '/') target += '/';
  }
  target += full;
  return real_path_of(target);
}

void free_chunks(std::vector<Chunk*>& chunks) {
  for (Chunk* chunk : chunks) chunk->free();
  chunks.clear();
}

}  // namespace

uint32_t chunk_size_for_file_size(uint64_t size) {
  uint64_t bound = 0x4000000;  // 64 MiB
  uint32_t chunk = 0x10000;    // 64 KiB
  while (chunk < kChunkMaxOriginSize) {
    if (size <= bound) return chunk;
    bound <<= 1;
    chunk <<= 1;
  }
  return kChunkMaxOriginSize;
}

FileNode::FileNode(const std::string& parent_path, const std::string& entry_name, const std::string& real_path,
                   const FileAttr* attr)
    : FSEntry(kFile, entry_name, real_path) {
  FileAttr read;
  if (attr == nullptr) {
    std::string path = parent_path.empty() ? entry_name : parent_path + "/" + entry_name;
    if (!redirect_path.empty()) path = redirect_path;
    if (!get_file_attributes(real_path_of(path), &read)) return;
    attr = &read;
  }
  atime = attr->atime;
  mtime = attr->mtime;
  ctime = attr->ctime;
  mode = static_cast<uint16_t>(attr->mode);
  owner = attr->owner;
  set_size(attr->size);
}

FileNode::~FileNode() {
  discard_file();
  adopt_root_file(kInvalidFileHandle);
  free_chunks(chunks);
}

TextBuffer& FileNode::serialize(TextBuffer& out) { return file_index_write(*this, out); }

int FileNode::parse_from_string(const std::string& text) { return file_index_read(*this, text); }

int FileNode::open_file() {
  close_file();
  FileAttr attr;
  int rc = 0;
  if (root_file_ != kInvalidFileHandle) {
    handle = root_file_;
    root_file_ = kInvalidFileHandle;
    rc = file_attributes_fd(handle, &attr);
  } else if (redirect_path.empty() && parent != nullptr && parent->fd != kInvalidFileHandle) {
    rc = open_file_read_at(parent->fd, name, &handle, &attr);
  } else {
    std::string path = get_full_path();
    if (!redirect_path.empty()) {
      LOG_INFO("redirect %s -> %s", path.c_str(), redirect_path.c_str());
      path = redirect_path;
    }
    rc = open_root_entry(real_path_of(path), true, &handle, &attr);
    if (rc == 0 && attr.is_dir) rc = plat::kNotRegularFile;
  }
  if (rc != 0) {
    close_file();
    return rc;
  }
  if (attr.size > kMaxBackupFileSize) {
    close_file();
    return plat::err::kFileTooLarge;
  }
  take_attributes(attr);
  set_size(attr.size);
  // Filling the holes after this look costs disk as large as the holes.
  uint64_t allocated = attr.size;
  if (plat::file_allocated_fd(handle, &allocated) != 0) allocated = attr.size;
  hole_length = attr.size > allocated ? attr.size - allocated : 0;
  // Whoever may write the file chose its length, in a directory of root's
  // as well: a trusted name says nothing about what is behind it.
  holes_root_own = hole_length != 0 && only_root_wrote(handle, mount_owners.get());
  hole_account = hole_length != 0 && !holes_root_own ? hole_account_of(handle, mount_owners.get()) : kSharedHoleAccount;
  chunk_size = chunk_size_for_file_size(attr.size);
  // A file of one chunk is read in one go: its holes could save little, and
  // asking for them would cost most files two more system calls.
  data_from_ = 0;
  data_to_ = attr.size <= chunk_size ? UINT64_MAX : 0;
  return 0;
}

void FileNode::adopt_root_file(FileHandle fd) {
  if (root_file_ != kInvalidFileHandle) file_close(root_file_);
  root_file_ = fd;
}

void (*FileNode::before_read)(const FileNode& file, uint64_t offset) = nullptr;
void (*FileNode::on_disk_read)(const FileNode& file, uint64_t offset, uint64_t count) = nullptr;

int FileNode::next_data(uint64_t offset, uint64_t* start, uint64_t* end) {
  if (offset >= data_from_ && offset < data_to_) {
    *start = offset;
    *end = data_to_;
    return 0;
  }
  const int rc = plat::file_next_data(handle, offset, start, end);
  if (rc == 0) {
    data_from_ = *start;
    data_to_ = *end;
  }
  return rc;
}

// *buffer gets [offset, offset + size) of the file, the holes as zeros, or
// stays null when only holes lie there; *length is how much of it the file
// holds (less at its end). 0 or the system code.
int FileNode::read_around_holes(uint64_t offset, uint32_t size, uint8_t** buffer, uint32_t* length) {
  *buffer = nullptr;
  *length = 0;
  uint32_t pos = 0;     // accounted for: read, or a hole
  uint32_t filled = 0;  // written into the buffer
  int rc = 0;
  while (pos < size && rc == 0) {
    uint64_t start = 0;
    uint64_t end = 0;
    rc = next_data(offset + pos, &start, &end);
    if (rc == plat::err::kHandleEof) {
      // Only holes up to the end of the file (start), which may have moved
      // below what was read already.
      if (start > offset + pos) pos = static_cast<uint32_t>(std::min<uint64_t>(start - offset, size));
      rc = 0;
      break;
    }
    if (rc != 0) break;
    if (start >= offset + size) {
      pos = size;
      break;
    }
    pos = static_cast<uint32_t>(start - offset);
    const auto want = static_cast<uint32_t>(std::min<uint64_t>(end, offset + size) - start);
    if (*buffer == nullptr) {
      // The chunk takes the buffer over and frees it with free().
      *buffer = static_cast<uint8_t*>(std::malloc(size));
      if (*buffer == nullptr) {
        LOG_ERROR("out of memory when new uint8_t[%u]", size);
        return plat::err::kCrtNoMemory;
      }
    }
    std::memset(*buffer + filled, 0, pos - filled);
    const int64_t got = file_read_at(handle, *buffer + pos, want, start);
    if (got < 0) {
      rc = plat::last_error();
      break;
    }
    if (on_disk_read != nullptr) on_disk_read(*this, start, static_cast<uint64_t>(got));
    pos += static_cast<uint32_t>(got);
    filled = pos;
    if (static_cast<uint32_t>(got) < want) break;  // the end of the file
  }
  if (rc != 0) {
    std::free(*buffer);
    *buffer = nullptr;
    return rc;
  }
  if (*buffer != nullptr) std::memset(*buffer + filled, 0, pos - filled);
  *length = pos;
  return 0;
}

int FileNode::read_next_chunk(Chunk** chunk) {
  if (before_read != nullptr) before_read(*this, read_offset);
  uint8_t* buffer = nullptr;
  uint32_t got = 0;
  const int rc = read_around_holes(read_offset, chunk_size, &buffer, &got);
  if (rc != 0) return rc;
  if (got == 0) {
    std::free(buffer);
    return 0;
  }
  Chunk* made = new (std::nothrow) Chunk();
  if (!made) {
    LOG_ERROR("out of memory when new Chunk(%d, %p)", static_cast<int>(got),
              static_cast<void*>(buffer));
    std::free(buffer);
    return plat::err::kCrtNoMemory;
  }
  made->offset = read_offset;
  made->origin_size = got;
  if (buffer != nullptr)
    made->attach_data(buffer, got);
  else
    made->attach_zeros(got);
  read_offset += got;
  made->owner = this;
  chunks.push_back(made);
  *chunk = made;
  delta_scanned_size += got;
  processed_bytes += got;
  return 0;
}

bool FileNode::still_holds(const Chunk& chunk) {
  if (handle == kInvalidFileHandle || chunk.origin_size == 0) return false;
  uint8_t* buffer = nullptr;
  uint32_t got = 0;
  if (read_around_holes(chunk.offset, chunk.origin_size, &buffer, &got) != 0) return false;
  Chunk again;  // releases the buffer
  if (buffer != nullptr) {
    again.attach_data(buffer, got);
  } else {
    again.attach_zeros(got);
  }
  if (got != chunk.origin_size) return false;
  again.compute_id();
  return std::memcmp(again.id, chunk.id, kChunkIdSize) == 0;
}

int FileNode::seek_file(uint64_t offset) {
  read_offset = offset;
  // Reads are positioned at read_offset, so there is no file position to move;
  // what a seek would refuse is refused here.
  if (handle == kInvalidFileHandle || offset > static_cast<uint64_t>(INT64_MAX)) return -1;
  return 0;
}

Chunk* FileNode::take_chunk(uint32_t index) {
  if (index >= chunks.size()) return nullptr;
  Chunk* taken = chunks[index];
  chunks.erase(chunks.begin() + index);
  return taken;
}

int FileNode::close_file() {
  if (handle != kInvalidFileHandle) {
    file_close(handle);
    handle = kInvalidFileHandle;
  }
  return 0;
}

int FileNode::create_file() {
  discard_file();
  const std::string full = get_full_path();
  target_path = restore_target_path(restore_root ? *restore_root : std::string(), full);
  std::string place = name;
  if (parent != nullptr && parent->fd != kInvalidFileHandle) {
    if (!is_plain_name(name)) {
      LOG_ERROR("refused restore name in %s", target_path.c_str());
      return plat::err::kBadPathname;
    }
    place_dir_ = parent->fd;
    owns_place_dir_ = false;
  } else {
    // No open directory to write into: the directory of the path, opened
    // from "/" without following a link another account could have placed.
    if (has_parent_component(target_path)) {
      LOG_ERROR("refused restore path %s", target_path.c_str());
      return plat::err::kBadPathname;
    }
    const size_t slash = target_path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".")
                            : slash == 0               ? std::string("/")
                                                       : target_path.substr(0, slash);
    place = slash == std::string::npos ? target_path : target_path.substr(slash + 1);
    if (!is_plain_name(place)) return plat::err::kBadPathname;
    // In place nobody recorded whose that directory is: it is taken only
    // where no other account could have made it again.
    const bool in_place = restore_root == nullptr || restore_root->empty();
    const int rc = in_place ? open_in_place_dir(dir, false, 0, true, &place_dir_, nullptr, nullptr)
                            : open_restore_dir(dir, false, 0, &place_dir_, nullptr, nullptr);
    if (rc != 0) {
      place_dir_ = kInvalidFileHandle;
      return rc;
    }
    owns_place_dir_ = true;
  }
  place_name_ = place;
  // Written unnamed (or under a name of its own) and put in its place when
  // complete, so a failed restore never leaves a partial file nor spoils the
  // file already there.
  const int rc = create_temp_file_in(place_dir_, place, &handle, &temp_path);
  if (rc != 0) {
    handle = kInvalidFileHandle;
    release_place_dir();
    return rc;
  }
  chunk_size = chunk_size_for_file_size(get_size());
  return 0;
}

int FileNode::commit_file() {
  if (handle == kInvalidFileHandle || place_dir_ == kInvalidFileHandle) return plat::err::kInvalidHandle;
  // Zeros at the end were left out as a hole: the length comes first, the
  // times after it.
  int code = file_extend(handle, get_size()) == 0 ? 0 : plat::last_error();
  if (code == 0) code = set_mode_and_times(handle, mode, atime, mtime);
  if (code == 0) code = place_temp_file(handle, place_dir_, &temp_path, place_name_);
  if (code != 0) {
    discard_file();
    return code;
  }
  close_file();
  release_place_dir();
  return 0;
}

void FileNode::discard_file() {
  close_file();
  discard_temp_file(place_dir_, &temp_path);
  release_place_dir();
}

void FileNode::release_place_dir() {
  if (owns_place_dir_ && place_dir_ != kInvalidFileHandle) file_close(place_dir_);
  place_dir_ = kInvalidFileHandle;
  owns_place_dir_ = false;
}

int FileNode::truncate() {
  if (handle != kInvalidFileHandle) return file_truncate(handle);
  return path_truncate(get_full_path());
}

int FileNode::write_chunk(const Chunk* chunk) {
  // The file is new: zeros become holes, so a restore takes no more disk
  // than the data does, whatever the file's length.
  if (file_write_sparse_at(handle, chunk->data, chunk->data_len, chunk->offset) < 0) {
    return plat::last_error();
  }
  delta_scanned_size += chunk->origin_size;
  processed_bytes += chunk->origin_size;
  return 0;
}

void FileNode::release_chunks() { free_chunks(chunks); }

}  // namespace vantorel
