/* The agent engine's C interface: JSON-RPC 2.0 text in, reply text out, and one
   callback for the engine's notifications. Every entry point may be called from any
   thread; every text is a NUL-terminated UTF-8 string. */
#ifndef LUMETTO_ENGINE_H
#define LUMETTO_ENGINE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Gets a notification's method and its parameters as JSON text; both belong to the
   engine and are valid only while the callback runs. */
typedef void (*LumettoNotifyCallback)(const char* method, const char* params);

/* Starts the engine over the application's data folder (NULL counts as empty).
   0: started, or already running (the folder is then ignored); 1: start failed. */
int LumettoEngineStart(const char* data_dir);

/* Answers one JSON-RPC request (NULL counts as empty). Never NULL; the caller
   releases the reply with LumettoEngineFreeCString. */
char* LumettoEngineCall(const char* request);

/* Releases a reply of LumettoEngineCall; NULL is ignored. */
void LumettoEngineFreeCString(char* text);

/* Stops the engine if it runs; always 0. A run going on still ends and reports. */
int LumettoEngineStop(void);

/* Stores the notification callback (NULL switches notifications off), before or
   after start and again at any time. */
void LumettoEngineSetNotifyCallback(LumettoNotifyCallback callback);

#ifdef __cplusplus
}
#endif

#endif
