/*
 * Checks how ArchiveError keeps a message apart from its causes and joins them for display, with
 * causes given as text or taken from a system error.
 */
#include "format/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "test_support.h"

namespace plom {
namespace {

TEST(ArchiveError, RendersTheChainJoinedByColons) {
  EXPECT_EQ(ArchiveError("Invalid PLOM magic").render(), "Invalid PLOM magic");
  EXPECT_TRUE(ArchiveError("Invalid PLOM magic").causes().empty());
  auto decompress = ArchiveError::with_cause("Failed to decompress manifest", "incomplete frame");
  EXPECT_EQ(decompress.message(), "Failed to decompress manifest");
  EXPECT_EQ(decompress.render(), "Failed to decompress manifest: incomplete frame");
  auto missing = platform::OsError::from_code(ENOENT);
  EXPECT_EQ(ArchiveError::with_os_cause("Cannot open archive: a.plom", missing).render(),
            "Cannot open archive: a.plom: " + test::os_error_text("No such file or directory (os error 2)", 2));
  // from_os makes the system's text the message itself, which is why the cause list is empty
  // below.
  EXPECT_EQ(ArchiveError::from_os(missing).render(),
            test::os_error_text("No such file or directory (os error 2)", 2));
  EXPECT_TRUE(ArchiveError::from_os(missing).causes().empty());
  // An OsError made from a message has no code, so no "(os error N)" follows it.
  EXPECT_EQ(ArchiveError::from_os(platform::OsError::with_message("failed to write whole buffer"))
                .render(),
            "failed to write whole buffer");
}

}  // namespace
}  // namespace plom
