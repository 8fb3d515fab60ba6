/*
 * Checks the channel's order, its limit, and the three things that end a wait: a value or room,
 * close, and a stop request. Tests of blocking calls run the call on a second thread with
 * std::async and act from the test's own thread. The short sleeps only give that call time to
 * begin waiting; the expected results hold even if it starts late.
 */
#include "base/concurrency/channel.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace framewell::base {
namespace {

using namespace std::chrono_literals;

TEST(BoundedChannel, TrySendDropsWhenFullAndKeepsOrder) {
  BoundedChannel<int> channel(3);
  EXPECT_TRUE(channel.try_send(1));
  EXPECT_TRUE(channel.try_send(2));
  EXPECT_TRUE(channel.try_send(3));
  EXPECT_FALSE(channel.try_send(4));
  EXPECT_EQ(channel.size(), 3u);

  std::stop_source stop;
  EXPECT_EQ(channel.receive(stop.get_token()), 1);
  EXPECT_TRUE(channel.try_send(5));  // room again
  EXPECT_EQ(channel.receive(stop.get_token()), 2);
  EXPECT_EQ(channel.receive(stop.get_token()), 3);
  EXPECT_EQ(channel.receive(stop.get_token()), 5);
  EXPECT_EQ(channel.try_receive(), std::nullopt);
}

// A dropped value breaks the promise it carries, so whoever waits for the reply learns of it.
TEST(BoundedChannel, DroppedValueBreaksItsReply) {
  BoundedChannel<std::promise<int>> channel(1);
  ASSERT_TRUE(channel.try_send(std::promise<int>()));
  std::promise<int> reply;
  auto answer = reply.get_future();
  // The only slot is taken, so the value is refused. It was already moved into try_send's
  // parameter, and destroying that parameter stores the broken-promise error that get() throws
  // below.
  EXPECT_FALSE(channel.try_send(std::move(reply)));
  EXPECT_THROW(answer.get(), std::future_error);
}

TEST(BoundedChannel, ReceiveWaitsForAValue) {
  BoundedChannel<int> channel(2);
  std::stop_source stop;
  auto received = std::async(std::launch::async, [&] { return channel.receive(stop.get_token()); });
  // A timeout shows that receive is blocked on the empty channel. This needs std::launch::async,
  // since a deferred call would answer deferred here and not run until get().
  EXPECT_EQ(received.wait_for(2ms), std::future_status::timeout);
  channel.try_send(7);
  EXPECT_EQ(received.get(), 7);
}

TEST(BoundedChannel, CloseRefusesSendsAndEndsReceivingOnceDrained) {
  BoundedChannel<int> channel(2);
  channel.try_send(1);
  std::stop_source stop;
  channel.close();
  EXPECT_TRUE(channel.closed());
  EXPECT_FALSE(channel.try_send(2));
  // Returns without waiting although the stop never fires: closed_ satisfies the wait, and send
  // then refuses the value even with one of the two slots free.
  EXPECT_FALSE(channel.send(2, stop.get_token()));
  EXPECT_EQ(channel.receive(stop.get_token()), 1);
  EXPECT_EQ(channel.receive(stop.get_token()), std::nullopt);
}

TEST(BoundedChannel, CloseWakesAWaitingReceiver) {
  BoundedChannel<int> channel(1);
  std::stop_source stop;
  auto received = std::async(std::launch::async, [&] { return channel.receive(stop.get_token()); });
  std::this_thread::sleep_for(1ms);
  channel.close();
  EXPECT_EQ(received.get(), std::nullopt);
}

TEST(BoundedChannel, BlockingSendWaitsForRoomOrStop) {
  BoundedChannel<int> channel(1);
  channel.try_send(1);
  std::stop_source stop;
  auto sent = std::async(std::launch::async, [&] { return channel.send(2, stop.get_token()); });
  EXPECT_EQ(sent.wait_for(2ms), std::future_status::timeout);
  // Taking the 1 frees the only slot and signals writable_, which lets the blocked send queue its
  // 2.
  EXPECT_EQ(channel.try_receive(), 1);
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(channel.try_receive(), 2);

  // The channel is empty again at this point, so the 3 fills it and the next send has to wait.
  channel.try_send(3);
  std::stop_source give_up;
  auto stopped =
      std::async(std::launch::async, [&] { return channel.send(4, give_up.get_token()); });
  std::this_thread::sleep_for(1ms);
  give_up.request_stop();
  EXPECT_FALSE(stopped.get());
  // Only the 3 is queued; the stopped send left nothing behind.
  EXPECT_EQ(channel.size(), 1u);
}

TEST(BoundedChannel, StopEndsAWaitingReceive) {
  BoundedChannel<int> channel(1);
  std::stop_source stop;
  auto received = std::async(std::launch::async, [&] { return channel.receive(stop.get_token()); });
  std::this_thread::sleep_for(1ms);
  stop.request_stop();
  EXPECT_EQ(received.get(), std::nullopt);
}

}  // namespace
}  // namespace framewell::base
