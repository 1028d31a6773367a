/*
 * Posts messages through a BusConnection to a BusLogic whose worker is not started, so that they
 * stay queued and can be taken out and compared field by field. Attaching a null bus afterwards
 * must make both ways of posting fail with EINVAL and leave the queue empty.
 */
#include "core/engine/bus/BusConnection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/engine/bus/BusLogic.h"
#include "core/engine/bus/BusMessage.h"

namespace {

// The seam itself: every argument reaches its field, the address codes get the address
// form, and the drain gives priority messages first; detached, nothing is queued.
TEST(BusConnectionTest, PostBlockCarriesEveryField) {
  BusLogic bus(1);
  BusConnection connection;
  connection.attach(&bus);
  EXPECT_EQ(connection.post_block(16, 1, 2, 3, 2, 1, 0), 0);
  EXPECT_EQ(connection.post_block(18, 4, 5, 6, 0, 0, 1), 0);
  bus.push(new BusMessage(kBlmBalanceCheck), BusLogic::kModePriority);

  std::vector<BusMessage*> queued = bus.take_queued_for_test();
  // Takes ownership before the first ASSERT, which returns from the test when it fails. The raw
  // pointers in queued stay usable for as long as own lives.
  std::vector<std::unique_ptr<BusMessage>> own(queued.begin(), queued.end());
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0]->code, kBlmBalanceCheck);
  struct Case {
    int code, user, account, slink, type, unabon, unprepay;
    bool address;
  };
  const Case cases[] = {{16, 1, 2, 3, 2, 1, 0, false}, {18, 4, 5, 6, 0, 0, 1, true}};
  for (size_t i = 0; i < 2; ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.code);
    // The balance check was pushed last but drained to index 0, so case i sits at i + 1: code 16
    // at queued[1], code 18 at queued[2].
    auto* b = dynamic_cast<BlockMessage*>(queued[i + 1]);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->owner, &bus);
    EXPECT_EQ(b->code, k.code);
    EXPECT_EQ(b->user_id, k.user);
    EXPECT_EQ(b->account_id, k.account);
    EXPECT_EQ(b->slink_id, k.slink);
    EXPECT_EQ(b->block_type, k.type);
    EXPECT_EQ(b->unabon, k.unabon);
    EXPECT_EQ(b->unprepay, k.unprepay);
    EXPECT_EQ(dynamic_cast<AddressBlockMessage*>(b) != nullptr, k.address);
  }
  EXPECT_TRUE(bus.take_queued_for_test().empty());

  connection.attach(static_cast<BusLogic*>(nullptr));
  EXPECT_EQ(connection.post_block(16, 1, 2, 3, 2, 1, 0), EINVAL);
  auto* msg = new BusMessage(kBlmMail);
  EXPECT_EQ(connection.post(msg), EINVAL);  // still the caller's
  delete msg;
  EXPECT_TRUE(bus.take_queued_for_test().empty());
}

}  // namespace
