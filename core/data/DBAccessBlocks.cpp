// Blocks of users, accounts and links: their loader, the block bits, applying and removing
// them with the period accounting, the live-block query, the funds blocks.
#include <algorithm>
#include <string>
#include <vector>

#include "core/data/DBAccess.h"
#include "core/data/internal/CacheLookups.h"
#include "core/data/pool/RowColumns.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/TextUtils.h"

namespace {

using row_columns::flag_at;
using row_columns::int_at;

constexpr const char* kSource = "DBAccess";
// Expiry for the rows unblock_entity makes up when a word has bits but no row. The lookup there
// found nothing, so any end later than the present does; unblock_link then overwrites it with the
// real end time.
constexpr int kPseudoExpire = 2000000000;
constexpr const char* kUnknownKind = "__try_real_unblock: unknown bi.what_blocked";

using cache_lookups::blocked_kind_column;
using cache_lookups::find_or_throw;

// One decoded word.
struct WordState {
  // These defaults are what a word without a block decodes to, because decode_block_state leaves
  // its outputs alone then. The type of -1 lies below every real type.
  bool blocked = false;
  bool unabon = false;
  bool unprepay = false;
  int type = -1;
};

// Wraps the output parameters of decode_block_state so that the words of several levels can be
// compared side by side.
WordState decode(int word) {
  WordState s;
  decode_block_state(word, &s.blocked, &s.unabon, &s.unprepay, &s.type);
  return s;
}

// The word with the block's bits set or its type's three bits cleared.
int apply_bits(int word, const block_info& b, bool apply) {
  // Setting is an OR, so applying the same block twice changes nothing. Blocks of other types keep
  // their bits in the same word.
  if (apply) return word | DBAccess::make_block_bits(b.block_type, b.unabon, b.unprepay);
  // Both flags are passed as true so that the whole group of the type goes, whatever flags the
  // block itself carries. For type 1 the mask is 0x70, so 0x31 becomes 0x01 and the type 0 block
  // stays.
  return word & ~DBAccess::make_block_bits(b.block_type, true, true);
}

// What a link experiences once the user, account and link words are combined. The type is left out
// because the period accounting needs only the two flags and whether anything blocks.
struct LinkState {
  bool blocked = false;
  bool unabon = false;
  bool unprepay = false;
};

// With no block in the three words nothing is written to the outputs, so the false defaults of
// LinkState are the answer.
LinkState state_of(int user_word, int account_word, int link_word) {
  LinkState s;
  int type = -1;
  s.blocked = DBAccess::block_state_of_words(user_word, account_word, link_word, &type, &s.unabon, &s.unprepay);
  return s;
}

}  // namespace

// Rebuilds the cached blocks from every row not marked deleted, planned ones included. Neither the
// block words nor the period columns are touched: they are stored with their own entities.
void DBAccess::load_blocks() {
  DBACache* c = cache_;
  c->blocks.clear();
  SQLResult r;
  select(
      "SELECT id, user_id, account_id, slink_id, what_blocked, block_type, start_date, expire_date, is_planning, "
      "service_id, unabon, unprepay FROM blocks_info WHERE is_deleted=0",
      &r);
  for (const auto& row : r.rows) {
    block_info b;
    b.id = int_at(row, 0);
    b.user_id = int_at(row, 1);
    b.account_id = int_at(row, 2);
    b.slink_id = int_at(row, 3);
    b.what_blocked = int_at(row, 4);
    b.block_type = int_at(row, 5);
    b.start_date = int_at(row, 6);
    b.expire_date = int_at(row, 7);
    b.is_planning = flag_at(row, 8);
    b.service_id = int_at(row, 9);
    b.unabon = flag_at(row, 10);
    b.unprepay = flag_at(row, 11);
    // The key is read before the move takes effect, since std::move is only a cast and the
    // assignment runs after the lookup.
    c->blocks[b.id] = std::move(b);
  }
}

// Writes the block as a new row and stores the generated id back into b, so the caller can use
// b.id as the cache key straight afterwards.
int DBAccess::insert_block_info(block_info& b) {
  SQLResult r;
  exec(format_string("INSERT INTO blocks_info(user_id,account_id,slink_id,what_blocked,block_type,start_date,"
                     "expire_date,is_planning,unabon,unprepay,service_id) VALUES('%i','%i','%i','%i','%i','%i','%i',"
                     "'%i','%i','%i','%i')",
                     b.user_id, b.account_id, b.slink_id, b.what_blocked, b.block_type, b.start_date, b.expire_date,
                     b.is_planning ? 1 : 0, b.unabon ? 1 : 0, b.unprepay ? 1 : 0, b.service_id),
       &r);
  b.id = static_cast<int>(r.insert_id);
  return b.id;
}

// Returns the id of the oldest undeleted block covering the given time, both ends included, or 0
// for none or an unknown kind. It reads the table and not the cache. It can also write: when a
// specific type is asked for, extra matches are marked deleted.
int DBAccess::__mega_get_block_id4(int what_blocked, int entity_id, int block_type, int time) {
  const char* column = blocked_kind_column(what_blocked);
  if (!column) return 0;
  std::string query = format_string("SELECT id FROM blocks_info WHERE what_blocked='%i' AND %s='%i'", what_blocked,
                                    column, entity_id);
  if (block_type != kBlockTypeAny) query += format_string(" AND block_type='%i'", block_type);
  // By id, so that the block kept on a repair is the oldest.
  query += format_string(" AND start_date<='%i' AND expire_date>='%i' AND is_deleted=0 ORDER BY id", time, time);
  SQLResult r;
  select(query, &r);
  if (r.rows.empty()) return 0;
  const int first = int_at(r.rows.front(), 0);
  // Several rows are normal when any type is accepted, as an entity may hold one block of each
  // type. With one type given they are duplicates. The word needs no change, because the row that
  // stays owns the same type's bits.
  if (r.rows.size() > 1 && block_type != kBlockTypeAny) {
    log_message_src(4, kSource, "DBAccess::__mega_get_block_id4: 2 conflict block discovered while sql query %s",
                    query.c_str());
    std::string update = "UPDATE blocks_info SET is_deleted=1 WHERE id IN(";
    std::vector<int> dropped;
    // Starts at 1 to spare the oldest row: for ids 5, 9 and 12 the list becomes '9','12' and 5 is
    // returned.
    for (size_t i = 1; i < r.rows.size(); ++i) {
      dropped.push_back(int_at(r.rows[i], 0));
      if (i > 1) update += ",";
      update += "'" + format_string("%i", dropped.back()) + "'";
    }
    update += ")";
    log_message_src(4, kSource,
                    "DBAccess::__mega_get_block_id4: 2 conflict block discovered. Trying to repair ... executing "
                    "update <%s>",
                    update.c_str());
    SQLResult u;
    exec(update, &u);
    // Their timed ends would otherwise clear the bits of the block that stays.
    for (int id : dropped) cache_->blocks.erase(id);
  }
  return first;
}

// When nothing is blocked the outputs are left alone, as decode_block_state does.
bool DBAccess::block_state_of_words(int user_word, int account_word, int link_word, int* type, bool* unabon,
                                    bool* unprepay) {
  // 0x111 has the blocked bit of each of the three types, so a word with nothing but flag bits
  // does not count as a block.
  if (((user_word | account_word | link_word) & 0x111) == 0) return false;
  const WordState user = decode(user_word);
  const WordState account = decode(account_word);
  const WordState link = decode(link_word);
  // The highest type wins and its flags are used alone, not merged with those of the other levels.
  // On equal types the user beats the account and the account beats the link, because the
  // comparisons are strict. A user block of type 0 with an account block of type 2 gives the
  // account's flags.
  const WordState* chosen = user.blocked ? &user : nullptr;
  if (account.blocked && (!user.blocked || account.type > user.type)) chosen = &account;
  if (link.blocked && ((chosen && link.type > chosen->type) || (!user.blocked && !account.blocked))) chosen = &link;
  if (!chosen) return false;
  *type = chosen->type;
  *unabon = chosen->unabon;
  *unprepay = chosen->unprepay;
  return true;
}

// Combines the cached words of the link, its user and its account. On false the outputs are
// untouched, so callers must initialise them. The word of the link itself comes from its periodic
// record.
bool DBAccess::get_block_state4slink(int link_id, int* type, bool* unabon, bool* unprepay) {
  const slink_info& link = get_slink_iter(link_id);
  const int user_word = get_user_iter(link.user_id).is_blocked;
  const int account_word = get_account_iter(link.account_id).is_blocked;
  const int link_word = get_periodic_slink_iter(link_id).is_blocked;
  return block_state_of_words(user_word, account_word, link_word, type, unabon, unprepay);
}

// A type outside 0-2 owns no bits.
int DBAccess::make_block_bits(int block_type, bool unabon, bool unprepay) {
  if (block_type < 0 || block_type > 2) return 0;
  // Each type owns a group of four bits: blocked, unabon, unprepay and one unused here. Type 2
  // with only unprepay gives 5 shifted by 8, which is 0x500.
  return (1 | (unabon ? 2 : 0) | (unprepay ? 4 : 0)) << (4 * block_type);
}

// Puts a block's bits on the word of its link, user or account, or takes them off, in the cache
// and the table. Each periodic link affected has its combined state compared before and after, so
// that update_block_periods can open or close its stretches. The block's own row is left to the
// caller.
void DBAccess::mega_block(const block_info& b, int time, bool apply) {
  // A planned block has no bits yet, so applying or removing it must change neither words nor
  // accounting.
  if (b.is_planning) return;
  DBACache* c = cache_;
  SQLResult r;
  // The period accounting of the periodic links under a user's (or an account's) word that
  // goes from old_word to new_word; the other level's word is the link's own.
  auto account_periods = [&](const std::vector<int>& link_ids, int old_word, int new_word, bool user_level) {
    for (int link_id : link_ids) {
      auto periodic = c->periodic_slinks.find(link_id);
      // Links without a periodic record have no period columns to account for.
      if (periodic == c->periodic_slinks.end()) continue;
      const slink_info& link = get_slink_iter(link_id);
      const int other =
          user_level ? get_account_iter(link.account_id).is_blocked : get_user_iter(link.user_id).is_blocked;
      const int link_word = periodic->second.is_blocked;
      // The combined state is compared, not the changed word alone. If a user block 0x3 is joined
      // by an account block 0x10, the account's higher type wins without unabon, so the link's
      // unabon stretch closes although it is still blocked.
      const LinkState before =
          user_level ? state_of(old_word, other, link_word) : state_of(other, old_word, link_word);
      const LinkState after = user_level ? state_of(new_word, other, link_word) : state_of(other, new_word, link_word);
      update_block_periods(time, before.blocked, before.unabon, before.unprepay, after.blocked, after.unabon,
                           after.unprepay, periodic->second);
    }
  };
  switch (b.what_blocked) {
    case kBlockLink: {
      auto periodic = c->periodic_slinks.find(b.slink_id);
      if (periodic == c->periodic_slinks.end()) throw OBX::DBAGlukError(kUnknownKind);
      periodic_slink_info& p = periodic->second;
      const slink_info& link = get_slink_iter(b.slink_id);
      const int user_word = get_user_iter(link.user_id).is_blocked;
      const int account_word = get_account_iter(link.account_id).is_blocked;
      // Has to be taken before the next line overwrites the link's word, or both states would be
      // equal and no stretch would open or close.
      const LinkState before = state_of(user_word, account_word, p.is_blocked);
      p.is_blocked = apply_bits(p.is_blocked, b, apply);
      const LinkState after = state_of(user_word, account_word, p.is_blocked);
      update_block_periods(time, before.blocked, before.unabon, before.unprepay, after.blocked, after.unabon,
                           after.unprepay, p);
      exec(format_string("UPDATE periodic_service_links SET is_blocked='%i' WHERE id='%i'", p.is_blocked, p.id), &r);
      return;
    }
    case kBlockUser: {
      user_info& user = find_or_throw(c->users, b.user_id, "mega_block: no such user %i");
      const int old_word = user.is_blocked;
      const int new_word = apply_bits(old_word, b, apply);
      // Both words are passed in and the new one is stored only afterwards, so a failure while the
      // links are handled leaves the cached user word as it was.
      account_periods(user.link_ids, old_word, new_word, true);
      user.is_blocked = new_word;
      exec(format_string("UPDATE users SET is_blocked='%i' WHERE id='%i'", new_word, user.id), &r);
      return;
    }
    case kBlockAccount: {
      account_info& account = find_or_throw(c->accounts, b.account_id, "mega_block: no such account %i");
      const int old_word = account.is_blocked;
      int new_word = apply_bits(old_word, b, apply);
      // block_account4slink sets this bit directly on the word, outside any block, so it has to go
      // when the funds block is lifted.
      if (!apply && b.block_type == kBlockTypeFunds) new_word &= ~kAccountFundsBit;
      account_periods(account.link_ids, old_word, new_word, false);
      account.is_blocked = new_word;
      exec(format_string("UPDATE accounts SET is_blocked='%i' WHERE id='%i'", new_word, account.id), &r);
      // Sent after the new word is in the cache and the table, so the account handed over already
      // carries it.
      if (account.flags & kAccountFlagAlwaysRehash)
        OBX::ModMap::instance()->send_rehash(kRehashAccount, kRehashChanged, &account);
      return;
    }
    default:
      throw OBX::DBAGlukError(kUnknownKind);
  }
}

// Tracks how long a link is blocked with unabon and with unprepay inside its discount period. Each
// flag has a start column for the open stretch and a total for the closed ones. A stretch opens
// when the flag comes into force, closes when it ceases, and runs on untouched when both states
// have it.
void DBAccess::update_block_periods(int time, bool blocked_before, bool unabon_before, bool unprepay_before,
                                    bool blocked_after, bool unabon_after, bool unprepay_after,
                                    periodic_slink_info& link) {
  const discount_period_info& dp = get_discount_period_iter(get_discount_period4slink(link.id));
  const int period_start = dp.start_date;
  const int period_end = dp.end_date;
  auto account = [&](bool in_before, bool in_after, int& start_column, int& period_column) {
    if (!in_before && in_after) {
      start_column = time;
      if (time > period_end) {
        log_message_src(5, kSource, "gluk with block for link %i", link.id);
        start_column = period_end;
      }
    } else if (in_before && !in_after) {
      // A stretch opened in an earlier period counts only from the start of this one. With a
      // period of 1000 to 2000 and a start of 900, closing at 1500 adds 500; closing at 2300 is
      // cut to 2000 and adds 1000.
      const int from = std::max(period_start, start_column);
      int to = time;
      if (time > period_end) {
        log_message_src(5, kSource, "gluk with unblock for link %i", link.id);
        to = period_end;
      }
      // A stretch that ends before the period begins covers none of it.
      if (to > from) period_column += to - from;
      start_column = 0;
    }
  };
  // The two flags are handled separately: a change of block may close one stretch and open or
  // continue the other.
  account(blocked_before && unabon_before, blocked_after && unabon_after, link.start_block_unabon, link.unabon_period);
  account(blocked_before && unprepay_before, blocked_after && unprepay_after, link.start_block_unprepay,
          link.unprepay_period);
  SQLResult r;
  exec(format_string("UPDATE periodic_service_links SET unabon_period='%i', unprepay_period='%i', "
                     "start_block_unabon='%i', start_block_unprepay='%i' WHERE id='%i'",
                     link.unabon_period, link.unprepay_period, link.start_block_unabon, link.start_block_unprepay,
                     link.id),
       &r);
}

// Creates a block and, if it starts now, applies it at once. Returns false without creating one
// for an unknown kind, an expiry already past, a block of the same type found at a probed time, or
// a link to a one-time service.
bool DBAccess::add_block(int what_blocked, int id, int block_type, bool unabon, bool unprepay, int start, int expire) {
  if (!blocked_kind_column(what_blocked)) return false;
  const int now = DBAccess::now();
  if (expire < now) return false;
  // A start in the past is moved to the present, which also makes is_planning false below and
  // keeps time already gone out of the accounting.
  if (start < now) start = now;
  // Probes both ends of the new span and the points just inside them: 100 to 200 is checked at
  // 100, 200, 101 and 199. As the lookup includes both ends, a block that merely touches the new
  // one is refused too.
  for (int probe : {start, expire, start + 1, expire - 1})
    if (__mega_get_block_id4(what_blocked, id, block_type, probe) != 0) return false;

  block_info b;
  b.id = 0;
  b.what_blocked = what_blocked;
  b.block_type = block_type;
  b.start_date = start;
  b.expire_date = expire;
  b.is_planning = now < start;
  b.unabon = unabon;
  b.unprepay = unprepay;
  if (what_blocked == kBlockLink) {
    const slink_info& link = get_slink_iter(id);
    if (get_service_iter(link.service_id).service_type == kServiceOnce) return false;
    b.slink_id = id;
    // A link's block also records its owners and service, yet what_blocked alone decides which
    // word changes, so the user and account words stay as they are.
    b.user_id = link.user_id;
    b.account_id = link.account_id;
    b.service_id = link.service_id;
  } else if (what_blocked == kBlockUser) {
    b.user_id = id;
  } else {
    b.account_id = id;
  }

  // Does nothing for a planned block, whose bits wait for block_start. The insert must come before
  // the cache entry because it supplies the id used as key.
  mega_block(b, now, true);
  insert_block_info(b);
  cache_->blocks[b.id] = b;
  trigger_rehash_periodic();
  // A planned block switches the internet off when it starts (block_start).
  if (!b.is_planning) {
    if (what_blocked == kBlockUser)
      change_user_int_status(id, 0);
    else if (what_blocked == kBlockAccount)
      __change_account_int_status(id, 0);
  }
  return true;
}

// Ends a block of any kind, not just a link's: block_end and unblock_entity both finish here. The
// block must be in the cache, otherwise it throws. A block still planned loses its row and entry
// without any bit being cleared.
void DBAccess::unblock_link(int block_id, int time) {
  const block_info b = find_or_throw(cache_->blocks, block_id, "unblock_link: no such block %i");
  mega_block(b, time, false);
  cache_->blocks.erase(block_id);
  SQLResult r;
  exec(format_string("UPDATE blocks_info SET is_deleted=1, expire_date='%i' WHERE id='%i'", time, block_id), &r);
  trigger_rehash_periodic();
}

// Puts a planned block into force when its time comes. A block that has left the cache in the
// meantime is ignored.
void DBAccess::block_start(int block_id) {
  LockGuard guard(kLockCache);
  auto it = cache_->blocks.find(block_id);
  if (it == cache_->blocks.end()) return;
  // The row keeps is_planning: after a restart the block starts again, which changes no bit.
  const bool was_planned = it->second.is_planning;
  // Must be cleared before mega_block, which returns at once for a planned block.
  it->second.is_planning = false;
  const block_info b = it->second;
  mega_block(b, now(), true);
  // A block that was not planned had its internet status switched off by add_block already.
  if (!was_planned) return;
  if (b.what_blocked == kBlockUser)
    change_user_int_status(b.user_id, 0);
  else if (b.what_blocked == kBlockAccount)
    __change_account_int_status(b.account_id, 0);
}

// Takes the cache lock, which unblock_link does not take itself.
void DBAccess::block_end(int block_id) {
  LockGuard guard(kLockCache);
  unblock_link(block_id, now());
}

void DBAccess::block_account4balance(int account_id, int expire) {
  const account_info& account = get_account_iter(account_id);
  // Only an unlimited account is excused by its funds. The small margin lets a sum that rounding
  // left just under zero, such as -0.000001, still count as zero.
  if (account.unlimited && account.balance + account.credit > -0.00001) return;
  add_block(kBlockAccount, account_id, kBlockTypeFunds, account.block_recalc_abon, account.block_recalc_prepaid, now(),
            expire);
}

void DBAccess::block_account4slink(int link_id) {
  const int end = get_discount_period_iter(get_discount_period4slink(link_id)).end_date;
  const int account_id = get_slink_iter(link_id).account_id;
  // The block ends shortly before the link's discount period does. If that moment has already
  // passed, add_block refuses and no block is made.
  block_account4balance(account_id, end - 3);
  account_info& account = get_account_iter(account_id);
  // Added to the word as it stands after the call above, so bits just set by mega_block are kept.
  // It is set even when no new block was created.
  account.is_blocked |= kAccountFundsBit;
  SQLResult r;
  exec(format_string("UPDATE accounts SET is_blocked='%i' WHERE id='%i'", account.is_blocked, account_id), &r);
}

bool DBAccess::unblock_account(int account_id, int block_type) {
  LockGuard guard(kLockCache);
  return unblock_entity(kBlockAccount, account_id, block_type);
}

// Lifts the block of the given type that is in force now, and returns false if there is none. It
// takes no lock, unlike unblock_account, which wraps it.
bool DBAccess::unblock_entity(int what_blocked, int id, int block_type) {
  if (!blocked_kind_column(what_blocked)) return false;
  const slink_info* link = nullptr;
  if (what_blocked == kBlockLink) {
    link = &get_slink_iter(id);
    if (get_service_iter(link->service_id).service_type == kServiceOnce) return false;
  }
  const int now = DBAccess::now();
  // This lookup also drops duplicate rows of the type, so a single unblock is enough to end them
  // all.
  int block_id = __mega_get_block_id4(what_blocked, id, block_type, now);
  if (block_id == 0) {
    int word = 0;
    if (what_blocked == kBlockLink)
      word = get_periodic_slink_iter(id).is_blocked;
    else if (what_blocked == kBlockUser)
      word = get_user_iter(id).is_blocked;
    else
      word = get_account_iter(id).is_blocked;
    const WordState s = decode(word);
    // Only bits of the requested type justify making up a row; a word blocked by another type is
    // left alone.
    if (!s.blocked || s.type != block_type) return false;
    // Bits without a row: a row to end them with.
    block_info b;
    b.what_blocked = what_blocked;
    b.block_type = block_type;
    b.start_date = 0;
    b.expire_date = kPseudoExpire;
    b.is_planning = false;
    b.unabon = s.unabon;
    b.unprepay = s.unprepay;
    if (link) {
      b.slink_id = id;
      b.user_id = link->user_id;
      b.account_id = link->account_id;
      b.service_id = link->service_id;
    } else if (what_blocked == kBlockUser) {
      b.user_id = id;
    } else {
      b.account_id = id;
    }
    block_id = insert_block_info(b);
    // unblock_link looks the block up in the cache, so the made-up one has to be there before it
    // is called.
    cache_->blocks[block_id] = b;
    log_message_src(5, kSource, "inserted pseudo block_info with id %i (migration from obx4?)", block_id);
  }
  unblock_link(block_id, now);
  return true;
}

// Ends all blocks of a link, planned or in force, by closing the rows and dropping the cache
// entries. It bypasses mega_block, so the link's word and period columns stay as they are.
void DBAccess::close_link_blocks(int link_id) {
  SQLResult r;
  exec(format_string("UPDATE blocks_info SET is_deleted=1,expire_date='%i' WHERE what_blocked=%i AND slink_id=%i",
                     now(), static_cast<int>(kBlockLink), link_id),
       &r);
  // Their timed events would find no link and come back on every rebuild.
  for (auto it = cache_->blocks.begin(); it != cache_->blocks.end();) {
    if (it->second.what_blocked == kBlockLink && it->second.slink_id == link_id)
      it = cache_->blocks.erase(it);
    else
      ++it;
  }
  trigger_rehash_periodic();
}

// Hands the open blocks of one link to its replacement, in the table and the cache. The old link's
// word is not changed.
void DBAccess::move_link_blocks(int old_link_id, int new_link_id) {
  SQLResult r;
  exec(format_string("UPDATE blocks_info SET slink_id=%i WHERE slink_id=%i AND what_blocked=3 AND is_deleted=0",
                     new_link_id, old_link_id),
       &r);
  std::vector<int> moved;
  for (auto& [id, b] : cache_->blocks) {
    if (b.what_blocked != kBlockLink || b.slink_id != old_link_id) continue;
    b.slink_id = new_link_id;
    // Planned blocks move along but set no bits; block_start will apply them to the new link.
    if (!b.is_planning) moved.push_back(id);
  }
  // The replacement starts unblocked: the blocks that are in force go onto its word.
  const int time = now();
  // One time is used for all, so the stretches open at the same moment. Blocks of types 0 and 2
  // without flags leave 0x101 on an empty word. The new link needs a periodic record, or
  // mega_block throws.
  for (int id : moved) mega_block(cache_->blocks.at(id), time, true);
}
