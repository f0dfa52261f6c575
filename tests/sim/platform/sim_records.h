// The platform's side of the recording commands: reading a command text as
// the platform does (XML in recovery mode, since these texts carry white
// space before their declaration; JSON), and the replies it gives to
// searches (command_return with ok, end, searching or a number), NVR and
// archive commands.
#ifndef ZOV_SIM_RECORDS_H
#define ZOV_SIM_RECORDS_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace zovsim {

struct ParsedCommand {
  bool ok = false;
  std::string name;  // XML: the root's name attribute; JSON: "cmd"
  // Leaf values by path: XML "start_time/year", JSON "param/ch" (texts as
  // they stand, numbers as their decimal text).
  std::map<std::string, std::string> fields;
};

ParsedCommand parse_command(const std::string &text);

struct SimTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct SimFile {
  int ch = 0;
  std::string filename;
  uint32_t size = 0;
  SimTime start, end, lock, operate_time;
  int driveno = 0, startcluster = 0, filetype = 0, level = 0, operate = 0;
  std::string pbtData, devid;
};

// <command_return name="find_file" result="ok"><session_id>N</session_id>...
std::string find_file_reply(const std::string &result, int session_id);
// One record's reply; result "ok", "end", "searching" or a number.
std::string find_next_reply(const std::string &result, const SimFile *file);
// A page: the count attribute and one <file> per record.
std::string find_page_reply(const std::string &result, int count, const std::vector<SimFile> &files);
// A configuration read's reply with the record as hexadecimal out_buffer.
std::string config_reply(int command_type, const std::string &record, const std::string &result = "ok");

}  // namespace zovsim

#endif
