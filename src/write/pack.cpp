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
platform::OsStatus write_framed(platform::BufferedWriter& out, std::span<const uint8_t> bytes) {
  PLOM_INVARIANT(bytes.size() <= LENGTH_FIELD_MAX, "payload too long for its 4-byte length field");
  uint8_t length[LENGTH_FIELD_SIZE];
  store_u32_le(length, uint32_t(bytes.size()));
  auto written = out.write(length);
  if (!written) return written;
  return out.write(bytes);
}

// The manifest twice, the footer, then the header in its place at the start.
platform::OsStatus finish_archive(platform::BufferedWriter& out, std::span<const uint8_t> envelope,
                                  uint64_t created) {
  const uint64_t manifest_offset = out.position();
  const uint64_t backup_manifest_offset = manifest_offset + LENGTH_FIELD_SIZE + envelope.size();
  for (int copy = 0; copy < 2; ++copy) {
    if (auto written = write_framed(out, envelope); !written) return written;
  }
  if (auto written = write_footer(out, {.manifest_offset = manifest_offset, .backup_manifest_offset = backup_manifest_offset}); !written) return written;
  if (auto written = out.flush(); !written) return written;
  if (auto written = out.seek(0); !written) return written;
  if (auto written = write_header(out, {.manifest_offset = manifest_offset,
                                            .backup_manifest_offset = backup_manifest_offset,
                                            .created = created}); !written) return written;
  return out.flush();
}

}  // namespace

Status pack(const std::string& input_dir, const std::string& output, const RunOptions& options,
            const PackSettings& settings) {
  auto inputs = collect_input_files(input_dir, settings.manifest_limit);
  if (!inputs) return fail(std::move(inputs).error());

  auto pending = platform::PendingOutput::create(output);
  if (!pending) return fail(ArchiveError::with_os_cause("creating " + output, pending.error()));
  platform::BufferedWriter out(pending->take_file(), WRITE_BUFFER_SIZE);
  // The header's place; the real header follows once everything else is out.
  static constexpr std::array<uint8_t, HEADER_SIZE> HEADER_PLACEHOLDER{};
  if (auto written = out.write(HEADER_PLACEHOLDER); !written) return fail(ArchiveError::from_os(written.error()));

  auto plan = build_pack_plan(
      *inputs,
      [&out](BlockEntry& block, std::span<const uint8_t> payload) -> Status {
        block.offset = out.position();
        if (auto written = write_framed(out, payload); !written) return fail(ArchiveError::from_os(written.error()));
        return {};
      },
      options, settings);
  if (!plan) return fail(std::move(plan).error());

  const std::string& envelope = plan->manifest_envelope;
  std::span<const uint8_t> envelope_bytes(reinterpret_cast<const uint8_t*>(envelope.data()), envelope.size());
  if (auto written = finish_archive(out, envelope_bytes, platform::unix_time_seconds()); !written) return fail(ArchiveError::from_os(written.error()));
  if (auto committed = pending->commit(out.file()); !committed) {
    return fail(ArchiveError::with_os_cause("creating " + output, committed.error()));
  }
  return {};
}

}  // namespace plom
