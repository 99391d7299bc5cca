/*
 * Checks how a result code becomes the closing "error" line of a command, and to whom that line
 * goes. RecordingReceive stands in for the connection and keeps what sendCommandResult passes to
 * it, so a case can also prove that nothing was sent. The first test covers the text of the line,
 * the second its addressing and close mark.
 */
#include "server/parser/command_result.h"

#include <gtest/gtest.h>

#include "common/ids/error_codes.h"
#include "server/recording_receive.h"

namespace {

const PeerEndpoint kPeer(boost::asio::ip::make_address("127.0.0.1"), 4000);

TEST(CommandResultTest, LineOrNothingPerCodeMarkerReturnCodeAndPermission) {
  struct Case {
    uint16_t code;
    bool queryMarker;
    std::string returnCode;
    uint16_t failedPermission;
    std::string extra;
    std::string line;  // "" = nothing sent
  };
  // Success is silent unless the query marker or a return code asks for it, and ERROR_ok_4 is
  // silent even then. The failed permission shows only for insufficient permissions: there it is
  // written even as 0, while code 1541 ignores the 12 it is given. Where present, the fields
  // follow the order id, msg, extra_msg, return_code, failed_permid.
  const Case cases[] = {
      {ERROR_ok, true, "", 0, "", "error id=0 msg=ok"},
      {ERROR_ok, false, "", 0, "", ""},
      {ERROR_ok, false, "7", 0, "", "error id=0 msg=ok return_code=7"},
      {ERROR_ok_3, true, "", 0, "", "error id=3 msg=ok"},
      {ERROR_ok_3, false, "", 0, "", ""},
      {ERROR_ok_4, true, "7", 0, "", ""},
      {ERROR_command_not_found, false, "", 0, "", "error id=256 msg=command\\snot\\sfound"},
      {ERROR_insufficient_client_permissions, false, "a b", 12, "",
       "error id=2568 msg=insufficient\\sclient\\spermissions return_code=a\\sb failed_permid=12"},
      {ERROR_insufficient_client_permissions, true, "", 0, "",
       "error id=2568 msg=insufficient\\sclient\\spermissions failed_permid=0"},
      {ERROR_invalid_parameter_size, true, "", 12, "", "error id=1541 msg=invalid\\sparameter\\ssize"},
      {ERROR_client_is_flooding, false, "x", 0, "retry in 2000ms",
       "error id=524 msg=client\\sis\\sflooding extra_msg=retry\\sin\\s2000ms return_code=x"},
      {65535, false, "", 0, "", "error id=65535 msg=unknown\\serror\\scode"},
  };
  for (const Case& c : cases) {
    // A new recorder for each case keeps the count of sent lines at 0 or 1.
    RecordingReceive receive(false);
    sendCommandResult(3, 1, kPeer, 99, c.code, c.extra, receive, c.failedPermission, c.returnCode, c.queryMarker);
    if (c.line.empty()) {
      EXPECT_TRUE(receive.sent.empty()) << c.code;
      continue;
    }
    ASSERT_EQ(receive.sent.size(), 1u) << c.code;
    EXPECT_EQ(receive.sent[0].text, c.line);
    EXPECT_EQ(receive.sent[0].connectionId, 99u);
    EXPECT_EQ(receive.sent[0].serverId, 1u);
  }
}

TEST(CommandResultTest, AddressingAndCloseMark) {
  RecordingReceive receive(true);
  sendCommandResult(7, 1, kPeer, 0, ERROR_command_not_found, "", receive, 0, "", false);
  sendCommandResult(7, 1, kPeer, 0, ERROR_connection_lost, "", receive, 0, "", false);
  // Client id 0 means there is no client to address.
  sendCommandResult(0, 1, kPeer, 0, ERROR_command_not_found, "", receive, 0, "", false);
  ASSERT_EQ(receive.sent.size(), 3u);
  EXPECT_EQ(receive.sent[0].clientId, 7);
  EXPECT_FALSE(receive.sent[0].closeAfter);
  EXPECT_FALSE(receive.sent[0].hasPeer);
  EXPECT_TRUE(receive.sent[1].closeAfter);  // only "Connection lost" closes a client's connection
  // Without a client id the reply goes to the peer and closes.
  EXPECT_EQ(receive.sent[2].clientId, 0);
  EXPECT_TRUE(receive.sent[2].hasPeer);
  EXPECT_TRUE(receive.sent[2].closeAfter);
}

}  // namespace
