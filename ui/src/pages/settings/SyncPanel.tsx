import { useQuery } from "@tanstack/react-query";
import { useEffect, useState, type FormEvent } from "react";
import { Card } from "../../components/Card";
import { CodeBox } from "../../components/CodeBox";
import { ListTable } from "../../components/ListTable";
import { useConfirmedAction } from "../../components/useConfirmedAction";
import { useAction } from "../../lib/actions";
import { errorText } from "../../lib/api";
import { useDocumentVisible } from "../../lib/documentVisible";
import { showToast } from "../../lib/notifications";
import { queries } from "../../lib/queries";
import { createStore, useStore } from "../../lib/store";
import { baseName } from "../../lib/text";
import { isRetired, retirementStatus } from "../../lib/updates";
import { syncRootId, type WatchRoot } from "./settingsRules";
import { deviceName, shortDeviceId, syncNowToast, syncResultSummary, type PairedDevice, type SyncResult } from "./syncRules";

// The last failure of enabling, disabling or a sync, kept (also across page
// changes) until the next attempt: a toast alone is gone before a person who
// waited ten seconds has read it.
export const lastSyncFailure = createStore<string | null>(null);

const tones = { faint: "text-ink-faint", amber: "text-amber-400", red: "text-accent-red" };

function SyncFolderSummary() {
  const rootsQuery = useQuery(queries.watchRoots());
  const syncQuery = useQuery(queries.syncRoot());
  const roots = Array.isArray(rootsQuery.data) ? (rootsQuery.data as WatchRoot[]) : [];
  const id = syncRootId(roots, syncQuery.data);
  const folder = roots.find((r) => r.root_id === id) ?? roots[0];
  if (!folder) return null;
  const others = roots.filter((r) => r !== folder);
  return (
    <div className="flex flex-col gap-2">
      <div className="rounded-md border border-border bg-base p-2 text-sm">
        Folder that syncs:{" "}
        <code className="font-mono text-xs" title={folder.root_id}>
          {folder.root_id}
        </code>
      </div>
      {others.length > 0 ? (
        <div className="rounded-md border border-amber-500/60 bg-amber-500/10 p-2 text-sm">
          <p className="font-semibold">
            {others.length === 1 ? "1 other watched folder is not synced to your other devices" : `${others.length} other watched folders are not synced to your other devices`}
          </p>
          <p className="text-xs">
            Only one folder syncs. Files in the folders below are still indexed on this device, but they never appear on a paired device. To
            sync a file, put it in the folder above, or choose a different sync folder under Watched directories.
          </p>
          <ul className="list-disc pl-5 text-xs">
            {others.map((r) => (
              <li key={r.root_id} title={r.root_id}>
                {r.label || baseName(r.root_id)} ({r.root_id})
              </li>
            ))}
          </ul>
        </div>
      ) : null}
    </div>
  );
}

// Relays are optional: two computers on one network reach each other by
// their direct addresses; a relay serves computers on different networks.
function RelaySettings() {
  const relaysQuery = useQuery(queries.deviceSyncRelays());
  const save = useAction("setDeviceSyncRelays");
  const [text, setText] = useState("");
  const stored = relaysQuery.data?.relays ?? "";
  useEffect(() => setText(stored), [stored]);
  const environment = relaysQuery.data?.environment ?? null;
  const onSave = (e: FormEvent) => {
    e.preventDefault();
    save.mutate([text.trim()], {
      onSuccess: () => showToast(text.trim() === "" ? "Relay removed: direct connections only." : "Relay saved.", "success"),
      onError: (err) => showToast(`Failed to save the relay: ${errorText(err)}`, "error"),
    });
  };
  return (
    <form className="mt-3 flex flex-col gap-1" onSubmit={onSave}>
      <div className="flex flex-wrap items-end gap-2">
        <label className="text-sm">
          Relay servers (optional)
          <input
            className="text-field block w-80"
            placeholder="e.g. http://192.168.1.10:3340/"
            value={text}
            onChange={(e) => setText(e.target.value)}
          />
        </label>
        <button type="submit" className="btn-secondary" disabled={save.isPending || relaysQuery.isPending}>
          Save relay
        </button>
      </div>
      <p className="text-xs text-ink-faint">
        Leave empty when your computers are on the same network: they connect directly. A relay lets computers on different networks
        reach each other; separate several with commas.
      </p>
      {environment !== null ? (
        <p className="text-xs text-amber-400">
          VELLUMARK_DEVICE_SYNC_RELAYS is set ({environment}) and is used instead of this list.
        </p>
      ) : null}
    </form>
  );
}

export function SyncPanel() {
  const retired = isRetired(useStore(retirementStatus));
  const visible = useDocumentVisible();
  const statusQuery = useQuery(queries.deviceSyncStatus());
  const enabled = statusQuery.data?.enabled === true;
  const devicesQuery = useQuery({ ...queries.pairedDevices(enabled), refetchInterval: enabled && visible ? 15_000 : false });
  const relaysQuery = useQuery(queries.deviceSyncRelays());
  const relays = (relaysQuery.data?.environment ?? relaysQuery.data?.relays ?? "").trim();
  const enable = useAction("enableDeviceSync");
  const disable = useAction("disableDeviceSync");
  const start = useAction("startDevicePairing");
  const pair = useAction("pairDevice");
  const unpair = useConfirmedAction("unpairDevice");
  const sync = useAction("syncWithPairedDevice");
  const [code, setCode] = useState<string | null>(null);
  const [typedCode, setTypedCode] = useState("");
  const [label, setLabel] = useState("");
  const [syncing, setSyncing] = useState<string | null>(null);
  const [results, setResults] = useState<Record<string, SyncResult>>({});
  const lastFailure = useStore(lastSyncFailure);
  const devices = (Array.isArray(devicesQuery.data) ? (devicesQuery.data as PairedDevice[]) : []).filter((d) => !d.revoked_at);
  const ownId = typeof statusQuery.data?.own_device_id === "string" ? statusQuery.data.own_device_id : "";

  const failed = (text: string) => {
    lastSyncFailure.set(text);
    showToast(text, "error");
  };
  const toggle = (on: boolean) => {
    lastSyncFailure.set(null); // a new attempt: the last failure no longer stands
    if (on)
      enable.mutate([], {
        onSuccess: () => showToast("Multi-device sync enabled.", "success"),
        onError: (err) => failed(`Failed to enable multi-device sync: ${errorText(err)}${relays !== "" ? ` (relay: ${relays})` : ""}`),
      });
    else
      disable.mutate([], {
        onSuccess: () => {
          setCode(null);
          showToast("Multi-device sync disabled.", "success");
        },
        onError: (err) => failed(`Failed to disable multi-device sync: ${errorText(err)}`),
      });
  };
  const offer = () =>
    start.mutate([], {
      onSuccess: (answer) => {
        const c = (answer as { pairing_code?: unknown } | null)?.pairing_code;
        if (typeof c === "string") setCode(c);
      },
      onError: (err) => showToast(`Failed to start pairing: ${errorText(err)}`, "error"),
    });
  const onPair = (e: FormEvent) => {
    e.preventDefault();
    const c = typedCode.trim();
    if (c === "") {
      showToast("Paste the pairing code from the other device first.", "error");
      return;
    }
    const l = label.trim();
    pair.mutate([c, l === "" ? null : l], {
      onSuccess: () => {
        setTypedCode("");
        setLabel("");
        showToast("Device paired.", "success");
      },
      onError: (err) => showToast(`Failed to pair: ${errorText(err)}`, "error"),
    });
  };
  const syncNow = async (device: PairedDevice) => {
    const name = deviceName(device);
    setSyncing(device.device_id);
    lastSyncFailure.set(null);
    try {
      const result = ((await sync.mutateAsync([device.device_id])) ?? {}) as SyncResult;
      setResults((prev) => ({ ...prev, [device.device_id]: result }));
      const toast = syncNowToast(name, result);
      showToast(toast.message, toast.kind, toast.durationMs);
    } catch (err) {
      failed(`Failed to sync with ${name}: ${errorText(err)}`);
    } finally {
      setSyncing(null);
    }
  };
  const remove = (device: PairedDevice) =>
    unpair.run(
      {
        title: "Remove device?",
        message: `Remove "${deviceName(device)}"? It will need to be paired again to sync with this device.`,
        okLabel: "Remove",
      },
      [device.device_id],
      "Device removed.",
      "Failed to remove device",
    );

  return (
    <Card>
      <h2 className="mb-1 font-semibold text-accent-blue">Multi-Device Sync (experimental)</h2>
      <p className="mb-3 text-sm text-ink-muted">
        Pair this install with Rodazavur Adure running on your other computers to keep documents, tasks, and outcomes in line across them. Syncs
        automatically in the background once paired and stays enabled across restarts — "Sync now" just runs it on demand instead of
        waiting for the next automatic pass.
      </p>
      <label className="flex items-center gap-2 text-sm">
        <input
          type="checkbox"
          checked={enabled}
          disabled={statusQuery.isPending || enable.isPending || disable.isPending || (retired && !enabled)}
          onChange={(e) => toggle(e.target.checked)}
        />
        Enable multi-device sync
      </label>
      {enable.isPending ? (
        // Starting waits for the relay, up to about 10 seconds: say so and where.
        <p className="mt-1 text-sm text-ink-muted" role="status">
          {relays !== "" ? `Starting device sync — connecting to the relay at ${relays}…` : "Starting device sync…"}
        </p>
      ) : null}
      {lastFailure !== null && !enable.isPending ? (
        <p className="mt-1 text-sm text-accent-red" role="alert" aria-label="Last sync failure">
          {lastFailure}
        </p>
      ) : null}
      <RelaySettings />
      {retired ? <p className="mt-1 text-sm text-accent-red">This version has been retired, so device sync is turned off. Update Rodazavur Adure to use it again.</p> : null}
      {statusQuery.isSuccess ? (
        <p className="mt-2 text-sm">
          This device's id: <code className="font-mono text-xs">{shortDeviceId(ownId)}</code>
        </p>
      ) : null}
      {enabled ? (
        <div className="mt-4 flex flex-col gap-4">
          <SyncFolderSummary />
          <div>
            <button type="button" className="btn-secondary" disabled={start.isPending} onClick={offer}>
              + Add a device
            </button>
          </div>
          {code !== null ? (
            <CodeBox code={code} copiedText="Pairing code copied." onDismiss={() => setCode(null)} testId="pairing-offer" scroll>
              Copy this whole code and paste it into the other device's "Pair with a code" field below. Valid for 5 minutes.
            </CodeBox>
          ) : null}
          <form className="flex flex-wrap items-end gap-2" onSubmit={onPair}>
            <label className="text-sm">
              Pair with a code
              <input className="text-field block w-80" placeholder="Paste the code shown on the other device" value={typedCode} onChange={(e) => setTypedCode(e.target.value)} />
            </label>
            <label className="text-sm">
              Label (optional)
              <input className="text-field block" placeholder="e.g. work laptop" value={label} onChange={(e) => setLabel(e.target.value)} />
            </label>
            <button type="submit" className="btn-primary" disabled={pair.isPending}>
              Pair
            </button>
          </form>
          <ListTable
            label="Paired devices"
            headings={["Device", "Label", "Paired", "Last seen", "Last synced", ""]}
            empty="No devices paired yet."
            isEmpty={devices.length === 0}
          >
            {devices.map((d) => (
              <tr key={d.device_id} className="border-t border-border align-top">
                <td className="px-2 py-1">
                  <code className="font-mono text-xs">{shortDeviceId(d.device_id)}</code>
                </td>
                <td className="px-2 py-1">{d.label ?? "—"}</td>
                <td className="px-2 py-1">{d.paired_at}</td>
                <td className="px-2 py-1">{d.last_seen_at ?? "never"}</td>
                <td className="px-2 py-1">
                  {d.last_synced_at ?? "never"}
                  {results[d.device_id]
                    ? syncResultSummary(results[d.device_id]).map((line) => (
                        <div key={line.text} className={`text-[11px] ${tones[line.tone]}`} title={line.title}>
                          {line.text}
                        </div>
                      ))
                    : null}
                </td>
                <td className="whitespace-nowrap px-2 py-1 text-right">
                  <button type="button" className="btn-secondary mr-2" disabled={syncing === d.device_id} onClick={() => void syncNow(d)}>
                    {syncing === d.device_id ? "Syncing…" : "Sync now"}
                  </button>
                  <button type="button" className="btn-danger" disabled={unpair.isPending} onClick={() => void remove(d)}>
                    Remove
                  </button>
                </td>
              </tr>
            ))}
          </ListTable>
        </div>
      ) : null}
    </Card>
  );
}
