// The front's view of the record index during an exclusive section.

#include "section_index.h"

namespace ostrel {

namespace {

// Brings an index along with the record operations a section kept, in their order.
void followBatches(RecordIndex& index, std::vector<SectionBatch>& batches, uint64_t identity) {
  std::vector<RecordIndex::Change> changes;
  for (SectionBatch& batch : batches) {
    changes.clear();
    for (size_t i = 0; i < batch.offsets.size(); ++i) changes.push_back({batch.offsets[i], &batch.records[i], batch.blanked[i]});
    index.followChanges(batch.revisionBefore, batch.revisionAfter, identity, changes);
  }
}

}  // namespace

AuthBackend::SectionIndex* AuthBackend::sectionOfThisThread() {
  SectionIndex* section = _section.get();
  return section != nullptr && section->owner == std::this_thread::get_id() ? section : nullptr;
}

RecordIndex& AuthBackend::getIndex() {
  SectionIndex* section = sectionOfThisThread();
  if (section == nullptr || !section->changed) return sharedIndex();
  if (!section->index) {
    section->index = std::make_unique<RecordIndex>();
    section->index->readThrough(this);
    section->index->copyFrom(sharedIndex());
    followBatches(*section->index, section->batches, imageIdentity());
    section->batches.clear();
    if (section->untracked) section->index->forget();
  }
  return *section->index;
}

void AuthBackend::indexChanged(size_t revisionBefore, const std::vector<RecordIndex::Change>& changes) {
  SectionIndex* section = sectionOfThisThread();
  const size_t revisionAfter = getRevesion();
  if (section == nullptr) {
    // Not inside a section of this front (a caller driving the implementation directly).
    sharedIndex().followChanges(revisionBefore, revisionAfter, imageIdentity(), changes);
    sharedIndex().invalidate();
    return;
  }
  section->changed = true;
  if (section->index) {
    section->index->followChanges(revisionBefore, revisionAfter, imageIdentity(), changes);
    section->index->invalidate();
    return;
  }
  // A large section (an import, a bulk creation) would hold a copy of every record it wrote:
  // past a bound the copies go, and the index is rebuilt by a scan after the commit instead.
  constexpr size_t kMostBatchBytes = 16 * 1024 * 1024;
  if (section->untracked) return;
  SectionBatch batch{revisionBefore, revisionAfter, {}, {}, {}, {}};
  for (const RecordIndex::Change& change : changes) {
    batch.offsets.push_back(change.offset);
    batch.blanked.push_back(change.blanked);
    batch.records.push_back(*change.rec);
    // The index keeps names only, so only a name's value is worth a copy.
    const AuthData::Record& rec = *change.rec;
    bool nameSized = !change.blanked && rec.data != nullptr && rec.datasize >= 1 && rec.datasize <= 4095;
    batch.values.emplace_back(nameSized ? rec.data : nullptr, nameSized ? rec.data + rec.datasize : nullptr);
  }
  for (size_t i = 0; i < batch.records.size(); ++i)
    batch.records[i].data = batch.values[i].empty() ? nullptr : batch.values[i].data();
  for (const std::vector<unsigned char>& value : batch.values) section->batchBytes += value.size();
  section->batchBytes += batch.records.size() * (sizeof(AuthData::Record) + sizeof(std::vector<unsigned char>) + sizeof(size_t));
  section->batches.push_back(std::move(batch));
  if (section->batchBytes > kMostBatchBytes) {
    section->untracked = true;
    section->batches = {};
    section->batchBytes = 0;
  }
}

void AuthBackend::beginSection() { _section = std::make_unique<SectionIndex>(); }

void AuthBackend::endSection(bool committed) {
  std::unique_ptr<SectionIndex> section = std::move(_section);
  if (!section || !section->changed) return;
  RecordIndex& shared = sharedIndex();
  if (!committed) {
    // What reached the image is unknown: the next lookup scans.
    shared.forget();
    return;
  }
  if (section->untracked) {
    shared.forget();
  } else if (section->index) {
    shared.adopt(*section->index);
  } else {
    followBatches(shared, section->batches, imageIdentity());
  }
  shared.invalidate();
}

}  // namespace ostrel
