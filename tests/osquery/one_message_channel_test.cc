#include "osquery/one_message_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace quenlow {
namespace {

using Channel = OneMessageChannel<std::string>;

TEST(OneMessageChannelTest, TellsNotYetFromClosedWithoutAMessage) {
  Channel channel;
  std::optional<std::string> message;
  EXPECT_EQ(channel.TryReceive(message), Channel::Poll::kEmpty);
  channel.Close();
  EXPECT_EQ(channel.TryReceive(message), Channel::Poll::kClosed);
  channel.Send("late");  // after a close: ignored
  EXPECT_EQ(channel.TryReceive(message), Channel::Poll::kClosed);
  EXPECT_FALSE(message.has_value());
}

TEST(OneMessageChannelTest, DeliversTheFirstMessageOnce) {
  Channel channel;
  std::thread sender([&] {
    channel.Send("first");
    channel.Send("second");
    channel.Close();
  });
  sender.join();
  std::optional<std::string> message;
  EXPECT_EQ(channel.TryReceive(message), Channel::Poll::kMessage);
  EXPECT_EQ(message, "first");
  EXPECT_EQ(channel.TryReceive(message), Channel::Poll::kClosed);
}

}  // namespace
}  // namespace quenlow
