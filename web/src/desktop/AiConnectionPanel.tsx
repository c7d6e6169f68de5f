export { AiConnectionPanel } from '../chat/AiConnectionPanel';
