/*
 * Fills the parser's command table from a list of words grouped by flood cost. registerCommands
 * walks the groups and makes one entry per word through makeCommandEntry, which pairs a
 * placeholder handler with the word's flood category and cost. Real handlers have to be put in
 * after that, into entries that already exist. clientek and clientinit are not listed, as
 * Server_Packet_Handler deals with them before login.
 */
#include "server/parser/serverparser.h"

#include <initializer_list>

#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"

namespace {

// Every command answers "not implemented" until its handler is installed.
ResultCode notImplemented(ServerParser&, ParameterParser&, CommandInvoker&, TransmissionReceiveBase&, uint64_t,
                          CommandReply&) {
  // The outcome travels in the return value alone; the reply argument is left untouched.
  return ERROR_not_implemented;
}

// One cost shared by many words. To change what a command costs, move its word to another group;
// to add a command, list it in exactly one.
struct CostGroup {
  // Passed unchanged into the FloodCost of each word in the group. A command that costs 0 must
  // still be listed, since the list is what creates its table entry.
  int32_t cost;
  // An initializer_list does not own its elements. It stays valid here because the groups are
  // initialized in place in a namespace-scope array, which keeps the word lists alive as long as
  // itself; a CostGroup filled from a temporary list elsewhere would be left dangling.
  std::initializer_list<const char*> words;
};

// Flood cost of each command word; plugincmd alone charges the plugin category.
const CostGroup kCommandCosts[] = {
    {0,
     {"channelgetdescription", "clientdisconnect", "clientgetvariables", "connectioninfoautoupdate",
      "dummy_connectfailed", "dummy_connectionlost", "dummy_newip", "ftgetfilelist", "ftinitdownload", "ftinitupload",
      "getconnectioninfo", "servergetvariables", "serverrequestconnectioninfo", "setconnectioninfo"}},
    {5,
     {"bandel",
      "bandelall",
      "bindinglist",
      "channeladdperm",
      "channelclientaddperm",
      "channelclientdelperm",
      "channelclientpermlist",
      "channeldelperm",
      "channelfind",
      "channelgroupadd",
      "channelgroupaddperm",
      "channelgroupclientlist",
      "channelgroupcopy",
      "channelgroupdel",
      "channelgroupdelperm",
      "channelgrouplist",
      "channelgrouppermlist",
      "channelgrouprename",
      "channelinfo",
      "channellist",
      "channelpermlist",
      "channelunsubscribe",
      "clientaddperm",
      "clientchatclosed",
      "clientchatcomposing",
      "clientdbinfo",
      "clientdelperm",
      "clientfind",
      "clientgetdbidfromuid",
      "clientgetids",
      "clientgetnamefromdbid",
      "clientgetnamefromuid",
      "clientgetuidfromclid",
      "clientinfo",
      "clientlist",
      "clientmute",
      "clientpermlist",
      "clientunmute",
      "complaindel",
      "customdelete",
      "custominfo",
      "customset",
      "ftcreatedir",
      "ftdeletefile",
      "ftgetchannelfilehttptoken",
      "ftgetfileinfo",
      "ftlist",
      "ftrenamefile",
      "ftstop",
      "help",
      "hostinfo",
      "instanceinfo",
      "integrationactionadd",
      "integrationactiondel",
      "integrationactionlist",
      "integrationadd",
      "integrationdel",
      "integrationlist",
      "logadd",
      "login",
      "logout",
      "messagedel",
      "messageupdateflag",
      "newintegrationrequestdata",
      "permfind",
      "permget",
      "permidgetbyname",
      "permissionlist",
      "permoverview",
      "permreset",
      "plugincmd",
      "privilegekeyadd",
      "privilegekeydelete",
      "privilegekeylist",
      "privilegekeyuse",
      "quit",
      "servercreate",
      "serverdelete",
      "serveredit",
      "servergroupadd",
      "servergroupaddperm",
      "servergroupautoaddperm",
      "servergroupautodelperm",
      "servergroupclientlist",
      "servergroupcopy",
      "servergroupdel",
      "servergroupdelperm",
      "servergrouplist",
      "servergrouppermlist",
      "servergrouprename",
      "servergroupsbyclientid",
      "serveridgetbyport",
      "serverinfo",
      "serverlist",
      "servernotifyregister",
      "servernotifyunregister",
      "serverprocessstop",
      "serversnapshotcreate",
      "serversnapshotdeploy",
      "serverstart",
      "serverstop",
      "servertemppasswordadd",
      "servertemppassworddel",
      "servertemppasswordlist",
      "tokenadd",
      "tokendelete",
      "tokenlist",
      "tokenuse",
      "updatemykldata",
      "updatemyklid",
      "use",
      "verifychannelpassword",
      "verifyserverpassword",
      "version",
      "whoami"}},
    {10, {"clientmove"}},
    {15, {"channelsubscribe", "clientupdate", "sendtextmessage", "setwhisperlist"}},
    {20, {"channelsubscribeall", "messageget"}},
    {25,
     {"apikeylist",
      "banadd",
      "banclient",
      "banlist",
      "channelcreate",
      "channeldelete",
      "channeledit",
      "channelmove",
      "channelunsubscribeall",
      "clientaddservergroup",
      "clientdbdelete",
      "clientdbedit",
      "clientdblist",
      "clientdelservergroup",
      "clientedit",
      "clientkick",
      "clientpoke",
      "clientsetserverquerylogin",
      "complainadd",
      "complaindelall",
      "complainlist",
      "instanceedit",
      "messageadd",
      "messagelist",
      "servergroupaddclient",
      "servergroupdelclient",
      "setclientchannelgroup"}},
    {50,
     {"apikeyadd", "apikeydel", "clientdbfind", "customsearch", "gm", "logview", "queryloginadd", "querylogindel",
      "queryloginlist"}},
};

}  // namespace

// Defined in this file because notImplemented is local to it. A word whose handler is not
// installed later is thus still found in the table and answers with an error code, while its flood
// category and cost are already in place.
ServerParser::CommandEntry ServerParser::makeCommandEntry(uint32_t category, int32_t cost) {
  return CommandEntry{notImplemented, FloodCost{category, cost}};
}

// Goes through the groups in order, so clientmove, for example, gets CATEGORY_COMMAND with cost
// 10, and plugincmd gets CATEGORY_PLUGIN with the 5 of its group.
void ServerParser::registerCommands() {
  for (const CostGroup& group : kCommandCosts) {
    for (const char* word : group.words) {
      // Wrapped in a string_view to compare the characters; == on two const char pointers would
      // compare addresses. The category depends on the word and not on the group, so moving
      // plugincmd to another group changes its cost only.
      const uint32_t category =
          std::string_view(word) == "plugincmd" ? AntiFlood::CATEGORY_PLUGIN : AntiFlood::CATEGORY_COMMAND;
      m_CommandTable.emplace(word, makeCommandEntry(category, group.cost));
    }
  }
}
