// velto-recorder: the status-bar agent. Everything happens in run().
#include <string>
#include <vector>

#include "base/standard_error.h"
#include "lib.h"

namespace framewell::page {
const platform::shell::EmbeddedAssetTable& embedded_page();
}

int main(int argc, char** argv) {
  // Before anything opens a file: a launcher may have left standard input, output or error
  // closed.
  framewell::standard_error::open_closed_standard_descriptors();
  framewell::run::run(framewell::page::embedded_page(), framewell::workspace::build_settings(),
                      std::vector<std::string>(argv, argv + argc));
}
