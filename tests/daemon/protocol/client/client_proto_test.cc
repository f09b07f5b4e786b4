// The control API schema as the UI sees it on the wire.
#include <gtest/gtest.h>

#include "daemon/protocol/client/client.grpc.pb.h"

namespace {

TEST(ClientProtoTest, TunnelStateFieldNumbersOnTheWire) {
  ::client::TunnelState state;
  // A key byte is the field number times 8 plus the wire type: 3 * 8 + 0 = 0x18, 4 * 8 + 2 = 0x22
  // and 5 * 8 + 0 = 0x28. The string's key is followed by its length, 1, before the "x".
  state.set_vpnstate(::client::ConnectionState_Connected);
  state.set_message("x");
  state.set_starttime(7);
  auto bytes = state.SerializeAsString();
  // Fields are written in number order: 3 (varint 1), 4 (string "x"), 5 (varint 7).
  EXPECT_EQ(bytes, std::string("\x18\x01\x22\x01x\x28\x07", 7));
  ::client::TunnelState back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.vpnstate(), ::client::ConnectionState_Connected);
  EXPECT_EQ(back.message(), "x");
  EXPECT_EQ(back.starttime(), 7);
}

TEST(ClientProtoTest, UndefinedEnumValueSurvivesDecoding) {
  ::client::NetworkInspectItem item;
  // group = 2, which the schema leaves undefined.
  ASSERT_TRUE(item.ParseFromString(std::string("\x08\x02", 2)));
  // The number stays in the field although no name belongs to it, and is written out again
  // unchanged. Code that switches on this enum must therefore expect values outside the named
  // ones.
  EXPECT_EQ(static_cast<int>(item.group()), 2);
  EXPECT_FALSE(::client::NetworkInspectGroupEnum_IsValid(2));
  EXPECT_EQ(item.SerializeAsString(), std::string("\x08\x02", 2));
}

TEST(ClientProtoTest, ServicesMethodsAndNumbers) {
  // Any message leads to the descriptor of its whole schema file, from which the services are
  // reached.
  const auto* file = ::client::BasicResponse::descriptor()->file();
  ASSERT_EQ(file->package(), "client");
  struct Service {
    const char* name;
    std::vector<std::string> methods;
  } services[] = {
      {"BaselineService",
       {"GetBaselinePolicy", "GetBaselineCountStream", "StartBaselineCheck", "RepairBaseline",
        "RepairSingleBaselineItem"}},
      {"NetworkService",
       {"GetNetworkState", "GetNetworkStateStream", "GetTunnelState", "GetTunnelStateStream",
        "InspectNetwork", "StartTunnel", "StopTunnel", "GetNetworkAdapters", "GetRouteTable",
        "GetVPNInformation", "GetNetworkInformation"}},
      {"UserService",
       {"GetUserState", "GetUserStateStream", "GetUserTokenStream", "SetUserToken",
        "UpdateUserToken", "RefreshUserToken", "SecurityAuth", "Logout", "GetGlobalBrowserPolicy",
        "GetGlobalBrowserPolicyStream"}},
      {"ClientService",
       {"SetClientServiceOption", "SetServerAddress", "GetServerAddress", "GetPortalAddress",
        "SetDebugMode", "GetDeviceInfo", "GetBrowserRelatedInfo", "RequireLock", "ReportLogMsg"}},
      {"SecurityService", {"GetSecurityToken"}},
  };
  // Must be an ASSERT, because the loop indexes the expected table by service number. Services and
  // methods are compared in declaration order, so reordering the schema fails here too.
  ASSERT_EQ(file->service_count(), 5);
  for (int i = 0; i < file->service_count(); ++i) {
    const auto* service = file->service(i);
    SCOPED_TRACE(service->name());
    EXPECT_EQ(service->name(), services[i].name);
    // Guards the inner index in the same way: a method missing from the table would otherwise be
    // read past its end.
    ASSERT_EQ(service->method_count(), static_cast<int>(services[i].methods.size()));
    for (int j = 0; j < service->method_count(); ++j) {
      EXPECT_EQ(service->method(j)->name(), services[i].methods[j]);
      // Each call takes a single request; where streaming is used, it runs from server to client.
      EXPECT_FALSE(service->method(j)->client_streaming());
    }
  }
  const auto* stream =
      file->FindServiceByName("NetworkService")->FindMethodByName("GetTunnelStateStream");
  EXPECT_TRUE(stream->server_streaming());
  // gRPC addresses a call by this path, so renaming the package, service or method breaks clients
  // built with the old names.
  EXPECT_EQ("/" + stream->service()->full_name() + "/" + stream->name(),
            "/client.NetworkService/GetTunnelStateStream");

  // Field numbers that are out of declaration order or leave gaps.
  EXPECT_EQ(::client::MgmChannelState::descriptor()->FindFieldByName("mgmChannelState")->number(),
            3);
  // Protobuf identifies a field on the wire by its number, not its name, so renumbering one makes
  // peers with the old schema misread it.
  EXPECT_EQ(::client::BaselineCount::descriptor()->FindFieldByName("Count")->number(), 1);
  EXPECT_EQ(::client::BrowserRelatedInfo::descriptor()->FindFieldByName("mobile")->number(), 8);
  EXPECT_EQ(::client::NetAdapter::descriptor()->FindFieldByName("wifiInfo")->number(), 12);
  EXPECT_EQ(
      ::client::NetworkInspectItemEnum_descriptor()->FindValueByName("InspectItem_Proxy")->number(),
      4);
  // Enum values also travel as plain numbers, so they have to stay fixed like field numbers.
  EXPECT_EQ(::client::LogMsg::BROWSER_ACCESS_LOG, 1);
  EXPECT_EQ(::client::UserLoginState_LogFailed, 3);
  EXPECT_EQ(::client::ConnectionState_Reconnected, 5);
}

}  // namespace
