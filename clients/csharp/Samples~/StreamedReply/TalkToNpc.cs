using System;
using System.Threading;
using NpcRecall;
using UnityEngine;

// Says one line to an NPC when the scene starts and shows the reply as it is written. Attach it
// to any GameObject; set the ids and the line in the Inspector. The reply arrives on the main
// thread: the client starts no thread, and Unity's synchronisation context runs its callbacks.
public sealed class TalkToNpc : MonoBehaviour
{
    public int port = NpcRecallClient.DefaultPort;
    public string playerId = "player1";
    public string npcId = "brom";
    public string line = "Can you make me a new sword?";

    string heard = "";
    string style = "";
    readonly CancellationTokenSource leaving = new CancellationTokenSource();

    async void Start()
    {
        var client = new NpcRecallClient(port);
        var request = new ChatRequest
        {
            SystemReactionPrompt = "You are Brom, a gruff blacksmith.",
            SceneContext = "The forge, at dusk.",
            Speaker = "player",
            Message = line,
            Responder = "npc",
            Save = true,
            Metadata = new SourceNames(LlmSource.OpenAI, LlmSource.OpenAI),
        };
        var handlers = new ChatStreamHandlers
        {
            OnStyle = s => style = s.Tone + ", " + s.Delivery,  // pick an animation or a voice here
            OnPiece = piece => heard += piece,
        };
        try
        {
            ChatResponse reply = await client.ChatStreamAsync(playerId, npcId, request, handlers, leaving.Token);
            heard = reply.Response;
        }
        catch (NpcRecallException e)
        {
            heard = "(no reply: " + e.Message + ")";
        }
        catch (OperationCanceledException)
        {
        }
    }

    void OnDestroy() { leaving.Cancel(); }

    void OnGUI()
    {
        GUILayout.Label(npcId + (style.Length > 0 ? " (" + style + ")" : "") + ": " + heard);
    }
}
