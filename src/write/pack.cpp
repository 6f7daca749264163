/*
 * Writes an archive front to back through one buffered writer, then returns to the start to fill
 * in the header. pack() reserves the header's place and gives build_pack_plan a sink that writes
 * each block as it arrives. The plan that comes back carries the manifest envelope, which
 * finish_archive places after the blocks. Committing is the last step, so an error return before
 * it leaves the output's name untouched.
 */
#include "write/pack.h"

#include <array>
#include <cstdint>
#include <string>

#include "format/coding.h"
#include "format/container.h"
#include "format/manifest.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/pending_output.h"
#include "write/collect.h"
#include "write/plan.h"

namespace plom {
namespace {

// Writes a 4-byte length and the bytes it counts. Nothing the packer makes
// outgrows the field: blocks stay near CHUNK_SIZE, and manifests are refused
// far below 4 GiB when they are encoded.
platform::OsStatus write_length(platform::BufferedWriter& out, uint64_t length) {
  // Guards the cast below, which would silently drop the high bits and leave a length that does
  // not match the bytes after it.
  PLOM_INVARIANT(length <= LENGTH_FIELD_MAX, "payload too long for its 4-byte length field");
  uint8_t field[LENGTH_FIELD_SIZE];
  store_u32_le(field, uint32_t(length));
  return out.write(field);
}

platform::OsStatus write_envelope(platform::BufferedWriter& out, const ManifestEnvelope& envelope) {
  auto written = write_length(out, envelope.size());
  if (written) written = out.write(std::span(&envelope.flag, 1));
  // The flag and the pieces together must come to envelope.size(): the length just written and the
  // backup's offset both rely on it.
  for (const std::string& piece : envelope.pieces) {
    if (!written) break;
    written = out.write(std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
  }
  return written;
}

}  // namespace

platform::OsStatus start_archive(platform::BufferedWriter& out) {
  // The header's place; the real header follows once everything else is out.
  static constexpr std::array<uint8_t, HEADER_SIZE> HEADER_PLACEHOLDER{};
  return out.write(HEADER_PLACEHOLDER);
}

platform::OsStatus write_framed(platform::BufferedWriter& out, std::span<const uint8_t> bytes) {
  auto written = write_length(out, bytes.size());
  PLOM_FORWARD_IF_ERROR(written);
  return out.write(bytes);
}

platform::OsStatus finish_archive(platform::BufferedWriter& out, const ManifestEnvelope& envelope,
                                  uint64_t created) {
  const uint64_t manifest_offset = out.position();
  // The backup starts right after the first copy's length field and envelope: with the manifest at
  // 1000 and an envelope of 200 bytes, that is 1000 + 4 + 200 = 1204.
  const uint64_t backup_manifest_offset = manifest_offset + LENGTH_FIELD_SIZE + envelope.size();
  for (int copy = 0; copy < 2; ++copy) {
    PLOM_FORWARD_IF_ERROR(write_envelope(out, envelope));
  }
  PLOM_FORWARD_IF_ERROR(
      write_footer(out, {.manifest_offset = manifest_offset, .backup_manifest_offset = backup_manifest_offset}));
  // Hands over the blocks, manifests and footer before the real header, which points at them, is
  // written.
  PLOM_FORWARD_IF_ERROR(out.flush());
  PLOM_FORWARD_IF_ERROR(out.seek(0));
  PLOM_FORWARD_IF_ERROR(write_header(out, {.manifest_offset = manifest_offset,
                                            .backup_manifest_offset = backup_manifest_offset,
                                            .created = created}));
  return out.flush();
}

Result<SkippedEntries> pack(const std::string& input_dir, const std::string& output, const RunOptions& options,
            const PackSettings& settings) {
  PLOM_INVARIANT(settings.level >= MIN_BLOCK_LEVEL && settings.level <= MAX_BLOCK_LEVEL, "block level out of range");
  // The output's stand-in is made first, so that blocks can be written
  // while the walk goes on; what the walk meets is still reported first.
  auto pending = platform::PendingOutput::create(output);
  InputCollector inputs(input_dir, settings.manifest_limit, ExclusionRules(settings.exclude),
                        pending ? std::string(pending->partial_name()) : std::string(), settings.metadata);
  // In the remaining case the walk is left to build_pack_plan, which pulls files from the
  // collector while it reads and writes.
  if (!pending || settings.sort) {
    // The whole walk first: before the failure to create, or to sort.
    for (;;) {
      auto found = inputs.next();
      PLOM_FORWARD_IF_ERROR(found);
      // An empty result marks the end of the walk. The positions found are ignored here because
      // the collector keeps the tree itself.
      if (!*found) break;
    }
    PLOM_FORWARD_IF_ERROR(inputs.finish());
    if (!pending) return fail(ArchiveError::with_os_cause("creating " + output, pending.error()));
  }
  platform::BufferedWriter out(pending->take_file(), WRITE_BUFFER_SIZE);
  if (auto written = start_archive(out); !written) return fail(ArchiveError::from_os(written.error()));

  const BlockSink sink = [&out](BlockEntry& block, std::span<const uint8_t> payload) -> Status {
    // Taken before the length field is written, so a block's offset points at its length and not
    // at its payload.
    block.offset = out.position();
    if (auto written = write_framed(out, payload); !written) return fail(ArchiveError::from_os(written.error()));
    return {};
  };
  // Sorting needs the complete tree, so that branch takes it out of the collector after the walk
  // above; the other hands over the collector with its walk still to do.
  auto plan = [&]() -> Result<PackPlan> {
    if (!settings.sort) return build_pack_plan(inputs, sink, options, settings);
    InputTree tree = inputs.take_tree();
    tree.sort_by_archive_path();
    return build_pack_plan(tree, sink, options, settings);
  }();
  PLOM_FORWARD_IF_ERROR(plan);

  // The clock is read just when no time was set, so a given time makes this header field
  // repeatable.
  const uint64_t created = settings.created.value_or(platform::unix_time_seconds());
  if (auto written = finish_archive(out, plan->manifest_envelope, created); !written) {
    return fail(ArchiveError::from_os(written.error()));
  }
  // commit gets the file beneath the buffer, so it depends on the flush that ends finish_archive.
  if (auto committed = pending->commit(out.file()); !committed) {
    return fail(ArchiveError::with_os_cause("creating " + output, committed.error()));
  }
  return plan->skipped;
}

}  // namespace plom
