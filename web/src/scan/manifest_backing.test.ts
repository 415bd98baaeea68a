import { describe, expect, it } from 'vitest';
import type { CandidateManifestClient } from './candidate_manifest_client';
import type { CheckpointMode } from './checkpoint_capture';
import { createManifestBacking, SEED_CHANGED, STORAGE_UNAVAILABLE } from './manifest_backing';

const review = { sessionRevision: '4', candidates: [] };
const revisions = { expectedCatalogRevision: '4', expectedCheckpointRevision: '5' };
const save = (checkpoint = '{"packed":1}') => ({ kind: 'save', checkpoint });

// A client that only records what it was asked to stage.
function backing(enabled = () => true) {
  const staged: string[] = [];
  const client = {
    async stageAndSeal(request: { checkpoint: string }) {
      staged.push(request.checkpoint);
      return { committed: true, catalogRevision: '4', healthRevision: '0', checkpointRevision: String(5 + staged.length) };
    },
  } as unknown as CandidateManifestClient;
  return { staged, manifests: createManifestBacking({ enabled: async () => enabled(), client }) };
}

describe('the pending manifest seed', () => {
  it.each([
    ['a first packed save of a new job', 'version3', save(), false, true],
    ['a reference save', 'version2', save(), false, false],
    ['an advance', 'version3', { kind: 'advance', jobId: 'job' }, false, false],
    ['the feature switched off', 'version3', save(), true, false],
  ] as const)('is made for %s', async (_name, mode, mutation, off, seeded) => {
    const { manifests, staged } = backing(() => !off);
    await manifests.note(mutation, mode as CheckpointMode, 'job', review);
    expect(manifests.state().seedJobId).toBe(seeded ? 'job' : null);
    expect(await manifests.save(mutation, revisions)).toEqual(seeded ? expect.objectContaining({ checkpointRevision: '6' }) : null);
    expect(staged).toHaveLength(seeded ? 1 : 0);
  });

  it('is made once per job: a manifest-backed or resumed job saves the usual way', async () => {
    const { manifests, staged } = backing();
    await manifests.note(save(), 'version3', 'job', review);
    await manifests.save(save(), revisions);
    expect(manifests.state()).toEqual({ seedJobId: null, manifestBackedJobId: 'job' });
    await manifests.note(save('{"again":1}'), 'version3', 'job', review);
    expect(await manifests.save(save('{"again":1}'), revisions)).toBeNull();
    manifests.resumed('other', false);
    await manifests.note(save(), 'version3', 'other', review);
    expect(manifests.state().seedJobId).toBeNull();
    // Discarding the backed job's checkpoint takes its mark along; a new seed may follow.
    manifests.discarded('job');
    await manifests.note(save(), 'version3', 'job', review);
    expect(manifests.state()).toEqual({ seedJobId: 'job', manifestBackedJobId: null });
    expect(staged).toEqual(['{"packed":1}']);
  });

  it.each([
    ['another text than the seed', () => true, save('{"changed":1}'), SEED_CHANGED],
    ['the feature gone since the seed', (() => { let asked = 0; return () => ++asked === 1; })(), save(), STORAGE_UNAVAILABLE],
  ])('refuses to store %s', async (_name, enabled, mutation, message) => {
    const { manifests, staged } = backing(enabled);
    await manifests.note(save(), 'version3', 'job', review);
    await expect(manifests.save(mutation, revisions)).rejects.toThrow(message);
    expect(staged).toEqual([]);
  });

  it('drops the seed on dispose', async () => {
    const { manifests } = backing();
    await manifests.note(save(), 'version3', 'job', review);
    manifests.dispose();
    expect(await manifests.save(save(), revisions)).toBeNull();
  });
});
