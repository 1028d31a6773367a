/*
 * Keeps a list of messages with a cursor on the current one, and mirrors the list to a single
 * file. Construction picks the path and loads the file; after that the list in memory is what
 * callers see, and a save rewrites the whole file from it. While the list is not empty the cursor
 * is a valid index, and it is 0 when the list is empty.
 */
#include "tray/messages/MessageStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "tray/messages/MessagesFile.h"

namespace tray {
namespace {

// The output is assigned only after a complete read, so a failure halfway leaves the caller's
// string alone.
bool read_whole(const std::string& path, std::string* bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  *bytes = std::move(out);
  return true;
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  return true;
}

// The new file is complete on disk before it takes the old one's name; a full disk or a
// write error leaves the old file as it was.
bool replace_file(const std::string& path, const std::string& bytes) {
  // The temporary file shares the target's folder, so the rename stays within one file system.
  // mkostemp puts the real name into this string.
  std::string tmp = path + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write_all(fd, bytes) && fsync(fd) == 0;
  // close comes first so that the descriptor is released even after a failed write; the rename is
  // reached only when everything before it succeeded.
  if (close(fd) != 0 || !ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Every missing folder of the path, each 0700 as the base directory rules ask.
bool make_dirs(const std::string& dir) {
  // Starting at 1 skips the root slash: "/a/b" makes "/a", then "/a/b".
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    const std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos) return true;
  }
}

}  // namespace

MessageStore::MessageStore(const MsdPathResolver& resolver) {
  path_ = resolver.Resolve(MsdFile::kMessages);
  if (path_.empty()) path_ = UserMessagesPath();
  // The result is ignored: if the file cannot be read, the store starts empty.
  Persist(PersistMode::kLoad);
}

MessageStore::MessageStore(std::string path) : path_(std::move(path)) { Persist(PersistMode::kLoad); }

bool MessageStore::Persist(PersistMode mode) {
  if (path_.empty()) return false;
  if (mode == PersistMode::kSave) return replace_file(path_, EncodeMessagesFile(messages_));
  std::string bytes;
  if (!read_whole(path_, &bytes)) return false;
  messages_ = DecodeMessagesFile(bytes);
  cursor_ = messages_.empty() ? 0 : messages_.size() - 1;
  return true;
}

// Changes memory only; the message reaches the file with the next save.
void MessageStore::Append(std::string subject, std::string body, std::string time) {
  messages_.push_back(TrayMessage{std::move(subject), std::move(body), std::move(time)});
  cursor_ = messages_.size() - 1;
}

bool MessageStore::DeleteCurrent() {
  if (messages_.empty()) return true;
  messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(cursor_));
  // After an erase the cursor is already on the message that followed. Deleting the last of three
  // leaves cursor 2 with size 2, so it steps back to 1.
  if (cursor_ >= messages_.size() && !messages_.empty()) cursor_ = messages_.size() - 1;
  if (messages_.empty()) cursor_ = 0;
  // False means the save failed; the message is gone from memory all the same.
  return Persist(PersistMode::kSave);
}

void MessageStore::Next() {
  // Adding to the cursor, not subtracting from the size, avoids unsigned wraparound on an empty
  // list.
  if (cursor_ + 1 < messages_.size()) ++cursor_;
}

void MessageStore::Previous() {
  if (!messages_.empty() && cursor_ > 0) --cursor_;
}

std::optional<TrayMessage> MessageStore::Current() const {
  if (messages_.empty()) return std::nullopt;
  return messages_[cursor_];
}

std::string UserMessagesPath() {
  std::string base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative or empty value is ignored and HOME is used instead.
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return "";
    base = std::string(home) + "/.local/share";
  }
  const std::string dir = base + "/obx5-traybox";
  if (!make_dirs(dir)) return "";
  const std::string path = dir + "/messages.msd";
  // Without O_TRUNC an existing file keeps its messages; a missing one is created empty.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return "";
  close(fd);
  return path;
}

}  // namespace tray
