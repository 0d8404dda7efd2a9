using System;
using System.Threading.Tasks;
using NpcRecall;
using UnityEngine;

// Makes the NPCs remember what the loaded save remembers. Call these from the game's own save
// system: OnSavedAsync once a slot is written (a checkpoint of that slot's name), OnLoadedAsync
// when a slot is loaded (every NPC returns to what it knew then). A cloud save carries the
// player's whole memory as bytes: ExportForCloudAsync beside the save, ImportFromCloudAsync on
// a machine whose service has never seen the player.
public sealed class SaveSlotMemory : MonoBehaviour
{
    public int port = NpcRecallClient.DefaultPort;
    public string playerId = "player1";

    string status = "";

    NpcRecallClient Client() { return new NpcRecallClient(port); }

    // `slot` is the save slot's id: letters, digits, '.', '_' or '-', as "slot-1".
    public async Task OnSavedAsync(string slot)
    {
        Checkpoint kept = await Client().RecordCheckpointAsync(playerId, slot);
        status = "saved " + kept.Name + ": " + kept.Memories + " memories of " + kept.Pairs + " NPCs";
    }

    public async Task OnLoadedAsync(string slot)
    {
        try
        {
            Checkpoint loaded = await Client().RestoreCheckpointAsync(playerId, slot);
            status = "loaded " + loaded.Name + " (saved " + loaded.CreatedAt + ")";
        }
        catch (NpcRecallException e) when (e.Status == 404)
        {
            // A save made before the game used checkpoints: the NPCs keep what they know now.
            status = "no memory checkpoint for " + slot;
        }
    }

    // A deleted slot's checkpoint, then the memories no remaining slot can return to.
    public async Task OnSlotDeletedAsync(string slot)
    {
        var client = Client();
        await client.ForgetCheckpointAsync(playerId, slot);
        PrunedMemories pruned = await client.PruneCheckpointsAsync(playerId);
        status = "deleted " + slot + ", " + pruned.Memories + " memories emptied";
    }

    public Task<byte[]> ExportForCloudAsync() { return Client().ExportPlayerAsync(playerId); }

    // A 409 means the service here already knows the player: its own memory wins, and the file is
    // left unused (erase the player first to replace it).
    public async Task ImportFromCloudAsync(byte[] file)
    {
        try
        {
            PlayerImport imported = await Client().ImportPlayerAsync(playerId, file);
            status = "imported " + imported.Memories + " memories, " + imported.Checkpoints + " save slots";
        }
        catch (NpcRecallException e) when (e.Status == 409)
        {
            status = "this machine already holds the player's memory";
        }
        catch (NpcRecallException e) when (e.Status == 400)
        {
            status = "the cloud save's memory is unusable: " + e.Error;
        }
    }

    void OnGUI() { GUILayout.Label(status); }
}
