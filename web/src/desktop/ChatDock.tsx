export { ChatDock, type ChatDockProps } from '../chat/ChatDock';
