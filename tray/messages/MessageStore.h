#pragma once
// The subscriber's messages in arrival order with the cursor the messages dialog shows, kept
// in messages.msd. Not thread-safe: the tray's one UI thread owns it.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tray/lang/MsdPathResolver.h"
#include "tray/messages/TrayMessage.h"

namespace tray {

enum class PersistMode { kLoad, kSave };

class MessageStore {
 public:
  // messages.msd from the resolver (current directory, program folder), else the user's
  // UserMessagesPath(); loaded, the cursor on the newest message. A file found in a packaged,
  // read-only folder is read but cannot be replaced (the temp file needs the folder): its
  // saves fail and new messages live for the run only.
  explicit MessageStore(const MsdPathResolver& resolver);
  // The store of this file ("" keeps messages for the run only); loaded.
  explicit MessageStore(std::string path);

  // kLoad: the file's messages replace the store's when it can be read (else nothing changes);
  // the cursor goes to the newest. kSave: the file is replaced whole by way of a temp file and
  // a rename, so a failed write leaves the old one. False when the file could not be read or
  // written.
  bool Persist(PersistMode mode);

  // Adds at the end; the cursor moves to it. Not saved: the caller saves once a fetch is done.
  void Append(std::string subject, std::string body, std::string time);
  // Removes the message under the cursor and saves, so it does not return at the next start.
  // The cursor goes to the following message, or the new last one. False when the save failed.
  bool DeleteCurrent();
  void Next();
  void Previous();

  std::optional<TrayMessage> Current() const;
  bool IsEmpty() const { return messages_.empty(); }
  size_t size() const { return messages_.size(); }
  size_t cursor() const { return cursor_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;                 // constant after the constructor
  std::vector<TrayMessage> messages_;
  size_t cursor_ = 0;                // meaningful only when messages_ is not empty
};

// $XDG_DATA_HOME/obx5-traybox/messages.msd ($HOME/.local/share when XDG_DATA_HOME is unset
// or relative): the folder made 0700, the file made empty (0600) when missing. "" when neither
// can be made or no base directory is known.
std::string UserMessagesPath();

}  // namespace tray
